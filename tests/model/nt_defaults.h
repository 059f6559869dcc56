// Windows' default security descriptors of the places the service and its installer use, as
// SDDL text ("Security Descriptor String Format"), for the NT model's tests and for a Windows
// test that compares them with the real machine's (GetNamedSecurityInfo, then
// ConvertSecurityDescriptorToStringSecurityDescriptor with OWNER and DACL). Plain text only, so
// that any test can include it. The mandatory label (SACL) is left out: the model has none.
//
// Microsoft documents none of these lists on a page found so far; each names where it comes from,
// and each is to be confirmed on Windows 10 and 11 by that comparison. "{user}" stands for the
// SID of the profile's user (ntmodel::withUser replaces it).
#pragma once

namespace ntdefaults {

// C:\ on Windows 10 and 11. The entries as icacls prints them are the check text of the DISA
// Windows 10 STIG as a public STIG baseline quotes it ("Default Permissions for C:\ Folder":
// Administrators and SYSTEM (OI)(CI)(F), Users (OI)(CI)(RX), Authenticated Users
// (OI)(CI)(IO)(M) and (AD)); no Microsoft page lists them. The owner (TrustedInstaller) is not
// listed anywhere found, nor whether Windows keeps the inherit-only entry in generic form (as
// here) or mapped; a child inherits the same rights both ways. Confirm on Windows.
// Authenticated Users may make folders here (LC = FILE_ADD_SUBDIRECTORY on the root itself),
// and every folder made below inherits Modify for them.
inline constexpr const char* root =
    "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
    "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";

// C:\ProgramData. Owner SYSTEM, protected, SYSTEM and Administrators full control, CREATOR
// OWNER full control for children only, Users read and execute, and Users (CI) "add file, add
// subfolder, write attributes, write extended attributes" (WD,AD,WA,WEA = 0x116) on the folder
// and every subfolder. Source: no Microsoft page found; as accesschk and icacls print it on
// Windows 10 (a published accesschk listing shows exactly these five entries and
// SE_DACL_PROTECTED); confirm on Windows.
inline constexpr const char* programData =
    "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";

// C:\Program Files (x86) (the same list as C:\Program Files): owner TrustedInstaller, which
// alone has full control of the folder itself; SYSTEM and Administrators modify it and have
// full control of what is made below; Users and the app package groups read and execute.
// Source: no Microsoft page found; the entries as a published icacls restore script for
// "C:\Program Files" grants them (TrustedInstaller (F) and (CI)(IO)(F), SYSTEM and
// Administrators (M) and (OI)(CI)(IO)(F), Users (RX) and (OI)(CI)(IO)(GR,GE), CREATOR OWNER
// (OI)(CI)(IO)(F), ALL APPLICATION PACKAGES and ALL RESTRICTED APPLICATION PACKAGES like
// Users); confirm on Windows.
inline constexpr const char* programFilesX86 =
    "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
    "D:PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    "(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    "(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
    "(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)"
    "(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)(A;OICIIO;GXGR;;;S-1-15-2-2)";

// C:\Windows\Temp: Users (CI) "synchronize, add file, add subfolder, traverse" (S,WD,AD,X =
// 0x100026), SYSTEM and Administrators full control of the folder and of what is made below,
// CREATOR OWNER full control below. Source: no Microsoft page and no published listing found;
// written from the icacls output of Windows 10 as remembered, the owner (SYSTEM) a guess.
// Confirm on Windows before a decision rests on it.
inline constexpr const char* windowsTemp =
    "O:SYD:PAI(A;CI;0x100026;;;BU)(A;;FA;;;BA)(A;OICIIO;GA;;;BA)(A;;FA;;;SY)(A;OICIIO;GA;;;SY)"
    "(A;OICIIO;GA;;;CO)";

// C:\Users\NAME, the profile folder Windows makes for a user: owned by the user, protected,
// SYSTEM, Administrators and the user full control of everything in it. Source: no Microsoft
// page and no published listing found; written from the icacls output of Windows 10 as
// remembered (whether the list is marked auto-inherited too is not known). Confirm on Windows.
inline constexpr const char* userProfile =
    "O:{user}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{user})";

// The protected list the guard gives every folder it makes (folderguard.h's
// protectedFolderSddl, without the owner): what the service's own folders look like.
inline constexpr const char* serviceFolder = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// What a folder made below them inherits, by the rules of "ACE Inheritance Rules" (computed by
// the model; the Windows test compares the real ones). The DACL only: the owner is the
// creator's default owner. "{owner}" stands for that owner's SID.
//
// Made below C:\ProgramData (by an administrator, an installer running as LocalSystem, or a
// user): Users may add files and subfolders and write attributes, not delete or rename.
inline constexpr const char* programDataChild =
    "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;{owner})(A;OICIIOID;GA;;;CO)"
    "(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)";
// Made below C:\: Authenticated Users may modify it, deletion and renaming included.
inline constexpr const char* rootChild =
    "D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
    "(A;OICIIOID;SDGXGWGR;;;AU)";
// Made below C:\Windows\Temp: other users may add entries to it, not delete or rename it.
inline constexpr const char* windowsTempChild =
    "D:AI(A;CIID;0x100026;;;BU)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)"
    "(A;ID;FA;;;{owner})(A;OICIIOID;GA;;;CO)";
// Made below C:\Program Files (x86): only TrustedInstaller, SYSTEM, Administrators and the
// creator may change it.
inline constexpr const char* programFilesX86Child =
    "D:AI(A;ID;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    "(A;CIIOID;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    "(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)"
    "(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;ID;FA;;;{owner})(A;OICIIOID;GA;;;CO)"
    "(A;ID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)(A;ID;0x1200a9;;;S-1-15-2-2)(A;OICIIOID;GXGR;;;S-1-15-2-2)";
// Made below a user's profile: the user's, SYSTEM's and Administrators' alone.
inline constexpr const char* userProfileChild = "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;{user})";

}  // namespace ntdefaults
