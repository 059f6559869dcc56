// The folders every machine of the model's tables starts from.
#pragma once

#include "model/nt_defaults.h"
#include "model/ntmodel.h"

namespace ntmodel {

// The principals the tables act as: the service, an elevated administrator and a user.
struct Principals {
  Token system = localSystem();
  Token admin = elevatedAdministrator();
  Token a = alice();
};

// C:\ProgramData with Windows' defaults, C:\Users (SYSTEM and Administrators full control, Users
// read: all these tests need of it, not compared with Windows) and alice's profile.
inline void putStartingFolders(Volume& v) {
  v.put("C:\\ProgramData", Kind::folder, sddl(ntdefaults::programData));
  v.put("C:\\Users", Kind::folder, sddl("O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)"));
  v.put("C:\\Users\\alice", Kind::folder, sddl(withUser(ntdefaults::userProfile, sid::alice)));
}

}  // namespace ntmodel
