// Test helper: adds a DER certificate to the prefix's LocalMachine\Root store, so that the
// private test CA is trusted by WinHTTP inside this Wine prefix only.
//   trustca.exe CERT.der
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using ScopedStore = std::unique_ptr<void, StoreCloser>;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trustca CERT.der\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "trustca: cannot read certificate\n");
    return 1;
  }
  ScopedStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
  if (!store) {
    std::fprintf(stderr, "trustca: CertOpenStore failed: %lu\n", GetLastError());
    return 1;
  }
  BOOL ok = CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (!ok) {
    std::fprintf(stderr, "trustca: adding the certificate failed: %lu\n", GetLastError());
    return 1;
  }
  return 0;
}
