"""Authenticode signing of the program and the package with scripts/sign.sh, and the package
build that signs both when the signing settings are given. A throwaway code-signing CA made
with openssl stands in for a real one; osslsigncode verifies against it. A SoftHSM token in a
temporary folder stands in for a hardware token holding the key."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import harness

VERSION = os.environ.get("VELMORA_VERSION", "")
MSI = os.path.join(harness.BUILD, f"VelmoraUpdater-{VERSION}.msi")
SIGN = os.path.join(harness.SOURCE, "scripts", "sign.sh")
BUILD_MSI = os.path.join(harness.SOURCE, "packaging", "build-msi.sh")
SETTINGS = ("VELMORA_SIGN_CERT", "VELMORA_SIGN_KEY", "VELMORA_SIGN_TIMESTAMP_URL", "VELMORA_SIGN_PKCS11_MODULE",
            "VELMORA_SIGN_PIN", "VELMORA_SIGN_RELEASE", "VELMORA_SIGN_NO_TIMESTAMP", "SOFTHSM2_CONF")
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"


def make_ca(folder, name):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN=Velmora test {name}", "-keyout", key, "-out", cert,
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                   check=True, capture_output=True)
    return cert, key


def issue(folder, name, subject, extensions, ca_cert, ca_key):
    """A leaf certificate issued by the CA with the given extensions; returns (cert PEM, key PEM)."""
    key, csr, cert = (os.path.join(folder, name + ext) for ext in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write(extensions)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
                    "-keyout", key, "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def make_signer(folder, ca_cert, ca_key):
    """A code-signing certificate issued by the CA; returns (chain PEM, key PEM)."""
    cert, key = issue(folder, "signer", "/CN=Almerit test signer",
                      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=codeSigning\n", ca_cert, ca_key)
    chain = os.path.join(folder, "chain.pem")
    with open(chain, "w") as out, open(cert) as leaf:
        out.write(leaf.read())
    return chain, key


# A public code-signing chain of the usual shape, as certificate authorities issue them today:
# an RSA 4096 root, an RSA 4096 intermediate, an RSA 3072 organisation leaf, and a time stamp
# from an RSA 4096 responder under an intermediate of its own, each with the policies, CRL and
# OCSP addresses real certificates carry. Names and addresses are made up, of typical length.
USUAL_CHAIN = [
    # (name, bits, subject, issuer or None for self-signed, extensions)
    ("root", 4096, "/C=US/O=Example Trust Inc/OU=www.example-ca.test/CN=Example Trusted Root G4", None,
     "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"),
    ("codeca", 4096, "/C=US/O=Example Trust Inc./CN=Example Trusted G4 Code Signing RSA4096 SHA384 2021 CA1", "root",
     "basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
     "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n"
     "certificatePolicies=2.23.140.1.3\n"
     "crlDistributionPoints=URI:http://crl.example-ca.test/ExampleTrustedRootG4.crl\n"
     "authorityInfoAccess=OCSP;URI:http://ocsp.example-ca.test,"
     "caIssuers;URI:http://cacerts.example-ca.test/ExampleTrustedRootG4.crt\n"),
    ("leaf", 3072, "/C=DE/ST=Nordrhein-Westfalen/L=Duesseldorf/O=Almerit GmbH/CN=Almerit GmbH", "codeca",
     "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
     "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\ncertificatePolicies=2.23.140.1.4.1\n"
     "crlDistributionPoints=URI:http://crl3.example-ca.test/ExampleTrustedG4CodeSigningRSA4096SHA3842021CA1.crl,"
     "URI:http://crl4.example-ca.test/ExampleTrustedG4CodeSigningRSA4096SHA3842021CA1.crl\n"
     "authorityInfoAccess=OCSP;URI:http://ocsp.example-ca.test,"
     "caIssuers;URI:http://cacerts.example-ca.test/ExampleTrustedG4CodeSigningRSA4096SHA3842021CA1.crt\n"),
    ("tsca", 4096, "/C=US/O=Example Trust Inc./CN=Example Trusted G4 RSA4096 SHA256 TimeStamping CA", "root",
     "basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
     "extendedKeyUsage=timeStamping\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n"
     "certificatePolicies=2.16.840.1.114412.2.1\n"
     "crlDistributionPoints=URI:http://crl.example-ca.test/ExampleTrustedRootG4.crl\n"),
    ("tsa", 4096, "/C=US/O=Example Trust Inc./CN=Example SHA256 RSA4096 Timestamp Responder 2025 1", "tsca",
     "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
     "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n"
     "certificatePolicies=2.16.840.1.114412.7.1\n"
     "crlDistributionPoints=URI:http://crl3.example-ca.test/ExampleTrustedG4RSA4096SHA256TimeStampingCA.crl\n"
     "authorityInfoAccess=OCSP;URI:http://ocsp.example-ca.test,"
     "caIssuers;URI:http://cacerts.example-ca.test/ExampleTrustedG4RSA4096SHA256TimeStampingCA.crt\n"),
]


def make_usual_chain(folder):
    """{name: (certificate PEM, key PEM)} of USUAL_CHAIN."""
    made = {}
    for name, bits, subject, issuer, extensions in USUAL_CHAIN:
        key, csr, cert, ext = (os.path.join(folder, name + e) for e in (".key", ".csr", ".pem", ".ext"))
        with open(ext, "w") as f:
            f.write("[ext]\n" + extensions)
        subprocess.run(["openssl", "req", "-newkey", f"rsa:{bits}", "-nodes", "-subj", subject, "-keyout", key,
                        "-out", csr], check=True, capture_output=True)
        signer = ["-signkey", key] if issuer is None else ["-CA", made[issuer][0], "-CAkey", made[issuer][1],
                                                          "-CAcreateserial"]
        subprocess.run(["openssl", "x509", "-req", "-in", csr, *signer, "-days", "30", "-sha384",
                        "-extfile", ext, "-extensions", "ext", "-out", cert], check=True, capture_output=True)
        made[name] = (cert, key)
    return made


class TimeStampServer:
    """An RFC 3161 time-stamping server on a free local port, answering with openssl ts and a
    time-stamping certificate of the test CA."""

    def __init__(self, folder, ca_cert, ca_key):
        self.folder = folder
        cert, key = issue(folder, "tsa", "/CN=Velmora test TSA",
                          "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
                          "extendedKeyUsage=critical,timeStamping\n", ca_cert, ca_key)
        self.config = os.path.join(folder, "tsa.cnf")
        with open(self.config, "w") as f:
            f.write(f"[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
                    f"serial = {folder}/tsa.serial\nsigner_cert = {cert}\nsigner_key = {key}\n"
                    "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\n"
                    "accuracy = secs:1\nordering = yes\ntsa_name = no\ness_cert_id_chain = no\n"
                    "ess_cert_id_alg = sha256\n")
        with open(os.path.join(folder, "tsa.serial"), "w") as f:
            f.write("01\n")
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                reply = server.reply(query)
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.http = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}/"
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)
        self.thread.start()

    def reply(self, query):
        self.requests += 1
        query_file, reply_file = (os.path.join(self.folder, name) for name in ("query.der", "reply.der"))
        with open(query_file, "wb") as f:
            f.write(query)
        subprocess.run(["openssl", "ts", "-reply", "-config", self.config, "-queryfile", query_file,
                        "-out", reply_file], check=True, capture_output=True)
        return read(reply_file)

    def close(self):
        self.http.shutdown()
        self.http.server_close()
        self.thread.join()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def streams(msi):
    """The package's stream names; the signature's, like the summary's, starts with \x05."""
    out = subprocess.run(["msiinfo", "streams", msi], check=True, capture_output=True, text=True).stdout
    return [name.lstrip("\x05") for name in out.split()]


def description(verify_output):
    """The signature's description (osslsigncode sign -n) as osslsigncode verify prints it."""
    for line in verify_output.splitlines():
        if line.strip().startswith("Text description:"):
            return line.split(":", 1)[1].strip()
    return None


def display_name_line(name):
    return f'inline constexpr std::string_view displayName = "{name}";\n'


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="velmora-signing-keys-")
        cls.ca, ca_key = make_ca(cls.keys, "ca")
        cls.other_ca, _ = make_ca(cls.keys, "other-ca")
        cls.cert, cls.key = make_signer(cls.keys, cls.ca, ca_key)
        cls.ca_key = ca_key

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.assertTrue(os.path.exists(MSI), f"{MSI} missing: build the msi target")
        self.tmp = tempfile.mkdtemp(prefix="velmora-signing-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.exe = os.path.join(self.tmp, "VelmoraUpdater.exe")
        self.msi = os.path.join(self.tmp, "VelmoraUpdater.msi")
        shutil.copy(harness.EXE, self.exe)
        shutil.copy(MSI, self.msi)

    def env(self, **settings):
        env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
        env.update(settings)
        return env

    def signed_env(self, **more):
        return self.env(VELMORA_SIGN_CERT=self.cert, VELMORA_SIGN_KEY=self.key, **more)

    def sign(self, files, env):
        return subprocess.run([SIGN, *files], env=env, capture_output=True, text=True)

    def verify(self, path, ca=None):
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca or self.ca, "-in", path],
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def assert_verified(self, path):
        status, out = self.verify(path)
        self.assertEqual(status, 0, out)
        self.assertIn("Signature verification: ok", out)
        self.assertRegex(out, r"Message digest algorithm\s*:\s*SHA256")
        self.assertIn("/CN=Almerit test signer", out)

    def test_without_both_settings_nothing_is_signed(self):
        cases = [
            ({}, "VELMORA_SIGN_CERT VELMORA_SIGN_KEY not set"),
            ({"VELMORA_SIGN_CERT": "cert"}, "VELMORA_SIGN_KEY not set"),
            ({"VELMORA_SIGN_KEY": "key"}, "VELMORA_SIGN_CERT not set"),
        ]
        before = read(self.exe)
        for settings, message in cases:
            with self.subTest(settings=settings):
                settings = {k: os.path.join(self.keys, "signer.pem" if v == "cert" else "signer.key")
                            for k, v in settings.items()}
                result = self.sign([self.exe], self.env(**settings))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(read(self.exe), before)

    def test_program_and_package_verify_against_the_ca(self):
        result = self.sign([self.exe, self.msi], self.signed_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"sign.sh: signed {self.exe}\nsign.sh: signed {self.msi}\n")
        for path in (self.exe, self.msi):
            with self.subTest(path=os.path.basename(path)):
                self.assert_verified(path)
                status, out = self.verify(path, self.other_ca)  # a chain to another root fails
                self.assertNotEqual(status, 0, out)
        self.assertIn("DigitalSignature", streams(self.msi))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["VelmoraUpdater.exe", "VelmoraUpdater.msi"])

        # Signing again replaces the signature rather than adding one.
        self.assertEqual(self.sign([self.exe], self.signed_env()).returncode, 0)
        self.assertEqual(self.verify(self.exe)[1].count("Signature Index:"), 1)

    def test_a_signature_of_the_usual_shape_fits_the_builds_allowance(self):
        # What a real signature (leaf, intermediate, time stamp with its responder's chain)
        # adds beyond the test key's self-signed one, without a time stamp, that the release
        # test signs with: the build's allowance must cover it.
        with open(os.path.join(harness.BUILD, "size-limits.json")) as f:
            allowance = json.load(f)["signature_allowance"]
        chain = make_usual_chain(self.tmp)
        test_cert, test_key = os.path.join(self.tmp, "test.pem"), os.path.join(self.tmp, "test.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Almerit test release signer", "-keyout", test_key, "-out", test_cert,
                        "-addext", "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
        real_certs, tsa_certs = (os.path.join(self.tmp, n) for n in ("real-chain.pem", "tsa-chain.pem"))
        for out, names in ((real_certs, ("leaf", "codeca")), (tsa_certs, ("tsa", "tsca"))):
            with open(out, "w") as f:
                for name in names:
                    f.write(open(chain[name][0]).read())
        common = ["osslsigncode", "sign", "-h", "sha256", "-n", "Velmora Updater", "-in", self.exe]
        signed = {}
        for name, options in (("real", ["-certs", real_certs, "-key", chain["leaf"][1], "-TSA-certs", tsa_certs,
                                        "-TSA-key", chain["tsa"][1]]),
                              ("test", ["-certs", test_cert, "-key", test_key])):
            out = os.path.join(self.tmp, f"{name}.exe")
            result = subprocess.run([*common, *options, "-out", out], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            signed[name] = os.path.getsize(out) - os.path.getsize(self.exe)
        print(f"signature: {signed['real']} bytes of the usual shape, {signed['test']} with the test key; "
              f"difference {signed['real'] - signed['test']}, allowance {allowance}")
        self.assertGreater(signed["real"], signed["test"])
        self.assertLessEqual(signed["real"] - signed["test"], allowance)

    def test_a_file_changed_after_signing_fails_verification(self):
        self.assertEqual(self.sign([self.exe, self.msi], self.signed_env()).returncode, 0)
        # One byte of the program's code; one property of the package.
        content = bytearray(read(self.exe))
        content[0x600] ^= 0xFF
        with open(self.exe, "wb") as f:
            f.write(content)
        subprocess.run(["msibuild", self.msi, "-q",
                        "UPDATE `Property` SET `Value` = 'Someone else' WHERE `Property` = 'Manufacturer'"],
                       check=True, capture_output=True)
        self.assertIn("DigitalSignature", streams(self.msi))  # the signature is still there
        for path in (self.exe, self.msi):
            with self.subTest(path=os.path.basename(path)):
                status, out = self.verify(path)
                self.assertNotEqual(status, 0, out)
                self.assertIn("MISMATCH", out)

    def test_time_stamp_from_the_configured_server(self):
        tsa = TimeStampServer(self.keys, self.ca, self.ca_key)
        self.addCleanup(tsa.close)
        result = self.sign([self.exe, self.msi], self.signed_env(VELMORA_SIGN_TIMESTAMP_URL=tsa.url))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tsa.requests, 2)
        for path in (self.exe, self.msi):
            with self.subTest(path=os.path.basename(path)):
                self.assert_verified(path)
                out = subprocess.run(["osslsigncode", "verify", "-CAfile", self.ca, "-TSA-CAfile", self.ca,
                                      "-in", path], capture_output=True, text=True).stdout
                self.assertIn("Timestamp Server Signature verification: ok", out)

    def test_a_failed_signing_leaves_the_file_as_it_was(self):
        # Nothing listens there: the time stamp, and with it the signing, fails.
        before = read(self.exe)
        result = self.sign([self.exe], self.signed_env(VELMORA_SIGN_TIMESTAMP_URL="http://127.0.0.1:9/"))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"sign.sh: signing {self.exe} failed", result.stderr)
        self.assertEqual(read(self.exe), before)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["VelmoraUpdater.exe", "VelmoraUpdater.msi"])

    def test_release_signing_needs_a_time_stamp_unless_waived(self):
        tsa = TimeStampServer(self.keys, self.ca, self.ca_key)
        self.addCleanup(tsa.close)
        not_stamped = "a release (VELMORA_SIGN_RELEASE=1) needs a time stamp"
        # (settings, None when it signs, else the start of the refusal after "sign.sh: ")
        cases = [
            ({}, None),
            ({"VELMORA_SIGN_RELEASE": "0"}, None),
            ({"VELMORA_SIGN_RELEASE": ""}, None),
            ({"VELMORA_SIGN_RELEASE": "1", "VELMORA_SIGN_TIMESTAMP_URL": tsa.url}, None),
            ({"VELMORA_SIGN_RELEASE": "1", "VELMORA_SIGN_NO_TIMESTAMP": "1"}, None),
            ({"VELMORA_SIGN_RELEASE": "1"}, "not signing: " + not_stamped),
            ({"VELMORA_SIGN_RELEASE": "1", "VELMORA_SIGN_TIMESTAMP_URL": ""}, "not signing: " + not_stamped),
            ({"VELMORA_SIGN_RELEASE": "1", "VELMORA_SIGN_NO_TIMESTAMP": "0"}, "not signing: " + not_stamped),
            ({"VELMORA_SIGN_RELEASE": "yes"}, "VELMORA_SIGN_RELEASE must be 0 or 1, not 'yes'"),
            ({"VELMORA_SIGN_RELEASE": "1", "VELMORA_SIGN_NO_TIMESTAMP": "true"},
             "VELMORA_SIGN_NO_TIMESTAMP must be 0 or 1, not 'true'"),
            ({"VELMORA_SIGN_NO_TIMESTAMP": "1", "VELMORA_SIGN_TIMESTAMP_URL": tsa.url},
             "VELMORA_SIGN_NO_TIMESTAMP=1 and VELMORA_SIGN_TIMESTAMP_URL are both set"),
        ]
        original = read(self.exe)
        for settings, refusal in cases:
            with self.subTest(settings=settings):
                with open(self.exe, "wb") as f:
                    f.write(original)
                requests = tsa.requests
                result = self.sign([self.exe], self.signed_env(**settings))
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assert_verified(self.exe)
                    out = subprocess.run(["osslsigncode", "verify", "-CAfile", self.ca, "-TSA-CAfile", self.ca,
                                          "-in", self.exe], capture_output=True, text=True).stdout
                    stamped = bool(settings.get("VELMORA_SIGN_TIMESTAMP_URL"))
                    self.assertEqual(tsa.requests - requests, 1 if stamped else 0)
                    self.assertEqual("Timestamp Server Signature verification: ok" in out, stamped, out)
                    self.assertEqual("Timestamp is not available" in out, not stamped, out)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertTrue(result.stderr.startswith("sign.sh: " + refusal), result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(read(self.exe), original)
                    self.assertEqual(tsa.requests, requests)

    def test_check_judges_the_settings_as_signing_would_and_signs_nothing(self):
        # What release.sh asks before it builds anything.
        cases = [
            ({}, None),
            ({"VELMORA_SIGN_RELEASE": "1", "VELMORA_SIGN_NO_TIMESTAMP": "1"}, None),
            ({"VELMORA_SIGN_RELEASE": "1"}, "not signing: a release (VELMORA_SIGN_RELEASE=1) needs a time stamp"),
            ({"VELMORA_SIGN_KEY": ""}, "not signing: VELMORA_SIGN_KEY not set"),
            ({"VELMORA_SIGN_KEY": "/nonexistent/key.pem"}, "cannot read /nonexistent/key.pem"),
        ]
        before = read(self.exe)
        for settings, refusal in cases:
            with self.subTest(settings=settings):
                env = {**self.signed_env(), **settings}
                result = subprocess.run([SIGN, "--check"], env=env,
                                        capture_output=True, text=True)
                if refusal is None:
                    self.assertEqual((result.returncode, result.stdout), (0, "sign.sh: the signing settings are complete\n"),
                                     result.stderr)
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stderr.startswith("sign.sh: " + refusal), result.stderr)
        self.assertEqual(read(self.exe), before)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["VelmoraUpdater.exe", "VelmoraUpdater.msi"])

    def test_the_description_is_the_display_name_of_the_program_source(self):
        """The signature's description comes from src/common/config.h: the real one names what
        the built program holds; a copy of the script beside another config.h follows it."""
        result = self.sign([self.exe, self.msi], self.signed_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        name = description(self.verify(self.exe)[1])
        self.assertTrue(name)
        self.assertEqual(description(self.verify(self.msi)[1]), name)
        self.assertIn(b"\0" + name.encode() + b"\0", read(harness.EXE))

        with open(os.path.join(harness.SOURCE, "src", "common", "config.h")) as f:
            config = f.read()
        real_line = next(line + "\n" for line in config.splitlines() if "displayName =" in line)
        unreadable = "cannot read the display name from "
        # (config.h text, the description signed, or the start of the refusal after "sign.sh: ")
        cases = [
            (config.replace(real_line, display_name_line("Another Service")), "Another Service"),
            (config.replace(real_line, ""), unreadable),
            (config.replace(real_line, display_name_line("Quoted \\\"name\\\"")), unreadable),
            (config.replace(real_line, real_line * 2), unreadable),
            (None, unreadable),
        ]
        for text, expected in cases:
            with self.subTest(config=expected if text is None else text[text.find("displayName"):][:60]):
                tree = tempfile.mkdtemp(prefix="velmora-signing-tree-", dir=self.tmp)
                os.makedirs(os.path.join(tree, "scripts"))
                os.makedirs(os.path.join(tree, "src", "common"))
                shutil.copy(SIGN, os.path.join(tree, "scripts", "sign.sh"))
                if text is not None:
                    with open(os.path.join(tree, "src", "common", "config.h"), "w") as f:
                        f.write(text)
                shutil.copy(harness.EXE, self.exe)
                before = read(self.exe)
                result = subprocess.run([os.path.join(tree, "scripts", "sign.sh"), self.exe],
                                        env=self.signed_env(), capture_output=True, text=True)
                if expected == unreadable:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertTrue(result.stderr.startswith("sign.sh: " + unreadable), result.stderr)
                    self.assertEqual(read(self.exe), before)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(description(self.verify(self.exe)[1]), expected)

    def test_package_build_signs_the_program_before_packing_and_the_package_after(self):
        for signed in (True, False):
            with self.subTest(signed=signed):
                package = os.path.join(self.tmp, f"package-{signed}.msi")
                env = self.signed_env() if signed else self.env()
                subprocess.run([BUILD_MSI, VERSION, harness.EXE, package], env=env, check=True,
                               capture_output=True)
                packed = os.path.join(self.tmp, f"packed-{signed}")
                subprocess.run(["msiextract", "-C", packed, package], check=True, capture_output=True)
                exe = os.path.join(packed, "Program Files", "Almerit", "Velmora", "VelmoraUpdater.exe")
                if signed:
                    self.assert_verified(package)
                    self.assert_verified(exe)
                else:
                    self.assertNotIn("DigitalSignature", streams(package))
                    self.assertEqual(read(exe), read(harness.EXE))
                # Nothing of the build is left beside the package.
                self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("msi-stage")], [])


class TokenSigning(unittest.TestCase):
    """The key in a PKCS#11 token (SoftHSM, its store in a temporary folder), the certificate
    chain in a file."""

    PIN = "461937"
    KEY = "pkcs11:token=velmora-test;object=release-signing;type=private"

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="velmora-token-")
        cls.ca, ca_key = make_ca(cls.keys, "ca")
        cls.cert, key = make_signer(cls.keys, cls.ca, ca_key)
        tokens = os.path.join(cls.keys, "tokens")
        os.mkdir(tokens)
        cls.conf = os.path.join(cls.keys, "softhsm2.conf")
        with open(cls.conf, "w") as f:
            f.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
        env = dict(os.environ, SOFTHSM2_CONF=cls.conf)
        for command in (["--init-token", "--free", "--label", "velmora-test", "--so-pin", "10203040"],
                        ["--import", key, "--token", "velmora-test", "--label", "release-signing", "--id", "01"]):
            subprocess.run(["softhsm2-util", *command, "--pin", cls.PIN], env=env, check=True, capture_output=True)
        os.remove(key)  # from here on the key exists only in the token

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.assertTrue(os.path.exists(MSI), f"{MSI} missing: build the msi target")
        self.tmp = tempfile.mkdtemp(prefix="velmora-token-signing-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.exe = os.path.join(self.tmp, "VelmoraUpdater.exe")
        self.msi = os.path.join(self.tmp, "VelmoraUpdater.msi")
        shutil.copy(harness.EXE, self.exe)
        shutil.copy(MSI, self.msi)

    def env(self, **changes):
        env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
        env.update(VELMORA_SIGN_CERT=self.cert, VELMORA_SIGN_KEY=self.KEY, VELMORA_SIGN_PKCS11_MODULE=SOFTHSM_MODULE,
                   VELMORA_SIGN_PIN=self.PIN, SOFTHSM2_CONF=self.conf)
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def sign(self, files, env):
        return subprocess.run([SIGN, *files], env=env, capture_output=True, text=True)

    def recording_path(self, log):
        """A PATH whose osslsigncode notes its command line and the PIN setting it inherited in
        `log`, then runs the real one."""
        shims = os.path.join(self.tmp, "shims")
        os.mkdir(shims)
        shim = os.path.join(shims, "osslsigncode")
        with open(shim, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s PIN=%s\\n" "$*" "$VELMORA_SIGN_PIN" >> "{log}"\nexec {shutil.which("osslsigncode")} "$@"\n')
        os.chmod(shim, 0o755)
        return shims + os.pathsep + os.environ["PATH"]

    def test_program_and_package_signed_with_the_token_verify_against_the_ca(self):
        log = os.path.join(self.keys, "commands.log")
        self.addCleanup(os.remove, log)
        result = self.sign([self.exe, self.msi], self.env(PATH=self.recording_path(log)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"sign.sh: signed {self.exe}\nsign.sh: signed {self.msi}\n")
        for path in (self.exe, self.msi):
            with self.subTest(path=os.path.basename(path)):
                verified = subprocess.run(["osslsigncode", "verify", "-CAfile", self.ca, "-in", path],
                                          capture_output=True, text=True)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Signature verification: ok", verified.stdout)
                self.assertIn("/CN=Almerit test signer", verified.stdout)
        self.assertIn("DigitalSignature", streams(self.msi))
        # The PIN was on no command line and in no output; the token's module was used.
        with open(log) as f:
            commands = f.read()
        self.assertEqual(commands.count(SOFTHSM_MODULE), 2, commands)
        self.assertNotIn(self.PIN, commands)
        self.assertNotIn(self.PIN, result.stdout + result.stderr)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["VelmoraUpdater.exe", "VelmoraUpdater.msi", "shims"])

    def test_a_wrong_pin_fails_clearly_and_leaves_the_files_untouched(self):
        before = {path: read(path) for path in (self.exe, self.msi)}
        for pin in ("739128", "12"):
            with self.subTest(pin=pin):
                result = self.sign([self.exe, self.msi], self.env(VELMORA_SIGN_PIN=pin))
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stderr.splitlines()[-1],
                                 f"sign.sh: signing {self.exe} failed: the token refused the PIN "
                                 f"(VELMORA_SIGN_PIN is wrong); {self.exe} is unchanged")
                self.assertEqual(result.stdout, "")  # it stopped at the first file: one try only
                if len(pin) > 4:  # a short one is found by chance in the token's error codes
                    self.assertNotIn(pin, result.stderr)
                for path, content in before.items():
                    self.assertEqual(read(path), content, path)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["VelmoraUpdater.exe", "VelmoraUpdater.msi"])

    def test_incomplete_token_settings_are_refused_before_signing(self):
        cases = [
            ({"VELMORA_SIGN_PKCS11_MODULE": None}, "not signing: VELMORA_SIGN_PKCS11_MODULE not set"),
            ({"VELMORA_SIGN_PKCS11_MODULE": "/nonexistent/token.so"}, "cannot read /nonexistent/token.so"),
            ({"VELMORA_SIGN_PIN": None}, "not signing: VELMORA_SIGN_PIN not set"),
            ({"VELMORA_SIGN_PIN": ""}, "not signing: VELMORA_SIGN_PIN not set"),
            ({"VELMORA_SIGN_KEY": self.KEY + "?pin-value=" + self.PIN},
             "not signing: VELMORA_SIGN_KEY carries a PIN; give it in VELMORA_SIGN_PIN instead"),
            ({"VELMORA_SIGN_KEY": self.KEY + ";pin-source=file:/tmp/pin"},
             "not signing: VELMORA_SIGN_KEY carries a PIN; give it in VELMORA_SIGN_PIN instead"),
            ({"VELMORA_SIGN_KEY": "pkcs11:pin-value=" + self.PIN + ";token=velmora-test"},
             "not signing: VELMORA_SIGN_KEY carries a PIN; give it in VELMORA_SIGN_PIN instead"),
            ({"VELMORA_SIGN_CERT": "pkcs11:token=velmora-test;object=release-signing;type=cert"},
             "not signing: VELMORA_SIGN_CERT must be a PEM file"),
        ]
        before = read(self.exe)
        for changes, message in cases:
            with self.subTest(changes=changes):
                shutil.copy(harness.EXE, self.exe)
                result = self.sign([self.exe], self.env(**changes))
                self.assertNotEqual(result.returncode, 0)
                self.assertTrue(result.stderr.startswith("sign.sh: " + message), result.stderr)
                self.assertNotIn(self.PIN, result.stderr)
                self.assertEqual(read(self.exe), before)
