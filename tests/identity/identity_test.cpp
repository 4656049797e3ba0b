#include "identity/identity.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "base/random_id.h"
#include "base/text.h"
#include "build_constants.h"
#include "fixtures/enroll_support.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fs/file_io.h"
#include "identity/enrollment_token.h"
#include "tls/tls.h"

namespace corvane {
namespace {

using test::EnrollEnv;
using test::ScopedEnv;
using test::TempDir;
using test::test_pki;

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> temp_files(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const auto n = e.path().filename().string();
        if (n.ends_with(".tmp")) out.push_back(n);
    }
    return out;
}

void write(const std::filesystem::path& p, std::string_view text) { ASSERT_TRUE(fs::atomic_write(p, text)); }

EnrollResponse reply_for(const test::CertAndKey& client, const test::CertAndKey& ca) {
    return {"wrk-1",
            "org-1",
            "worker",
            client.cert_pem,
            ca.cert_pem,
            *tls::spki_pin_from_pem(ca.cert_pem),
            "2031-01-01T00:00:00Z"};
}

TEST(IdentityStore, DirectoryFromEnvironment) {
    ScopedEnv env;
    env.unset("CRVN_IDENTITY_DIR");
    EXPECT_EQ(identity_dir(), "/etc/corvane/identity");
    env.set("CRVN_IDENTITY_DIR", " any text ");
    EXPECT_EQ(identity_dir(), " any text ");
}

TEST(IdentityStore, SaveWritesPrivateFilesAndLoadsBack) {
    EnrollEnv e;
    const auto old_umask = ::umask(0);
    const auto& pki = test_pki();
    auto saved = identity_save("ctl.example", 9443, pki.leaf.key_pem, reply_for(pki.leaf, pki.root));
    ::umask(old_umask);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(mode_of(e.dir()), 0700u);
    for (const char* f : {"key.pem", "cert.pem", "identity.json"}) EXPECT_EQ(mode_of(e.dir() / f), 0600u) << f;
    EXPECT_TRUE(std::filesystem::exists(e.dir() / "ca.pem"));
    EXPECT_TRUE(temp_files(e.dir()).empty());
    EXPECT_EQ(*fs::read_file(e.dir() / "identity.json"),
              "{\n  \"worker_id\": \"wrk-1\",\n  \"org_id\": \"org-1\",\n  \"role\": \"worker\",\n"
              "  \"not_after\": \"2031-01-01T00:00:00Z\",\n  \"spki_pin\": \"" +
                  pki.root_pin() + "\",\n  \"controller_url\": \"wss://ctl.example:9443/ws/worker\"\n}");
    auto loaded = identity_load(e.dir());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->meta.worker_id, "wrk-1");
    EXPECT_EQ(loaded->ca_pem, pki.root.cert_pem);
}

TEST(IdentityStore, LoadFailures) {
    const auto& pki = test_pki();
    const std::string meta =
        R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p","controller_url":"u","extra":1})";
    struct Case {
        const char* name;
        std::optional<std::string> meta, key, cert, ca;
        WorkerError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no metadata, PEMs present", std::nullopt, pki.leaf.key_pem, pki.leaf.cert_pem, pki.root.cert_pem,
         WorkerError::Kind::NotEnrolled, ""},
        {"member missing", R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p"})",
         pki.leaf.key_pem, pki.leaf.cert_pem, pki.root.cert_pem, WorkerError::Kind::IdentityStore,
         "identity store: identity.json: missing field `controller_url`"},
        {"ca missing", meta, pki.leaf.key_pem, pki.leaf.cert_pem, std::nullopt, WorkerError::Kind::IdentityStore,
         "identity store: ca.pem: "},
        {"key of another certificate", meta, pki.root.key_pem, pki.leaf.cert_pem, pki.root.cert_pem,
         WorkerError::Kind::IdentityStore, "identity store: key.pem does not match the certificate in cert.pem"},
    };
    for (const auto& c : cases) {
        TempDir d;
        if (c.meta) write(d.path() / "identity.json", *c.meta);
        if (c.key) write(d.path() / "key.pem", *c.key);
        if (c.cert) write(d.path() / "cert.pem", *c.cert);
        if (c.ca) write(d.path() / "ca.pem", *c.ca);
        auto r = identity_load(d.path());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << c.name << ": " << r.error().to_string();
    }
    TempDir d;
    write(d.path() / "identity.json", R"(["w","o","r","n",")" + pki.root_pin() + R"(","u"])");
    write(d.path() / "key.pem", pki.leaf.key_pem);
    write(d.path() / "cert.pem", pki.leaf.cert_pem);
    write(d.path() / "ca.pem", pki.root.cert_pem);
    auto array_form = identity_load(d.path());
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->meta.controller_url, "u");
}

TEST(IdentityStore, InterruptedReEnrollmentIsNeverLoadedAsAnIdentity) {
    EnrollEnv e;
    const auto& pki = test_pki();
    ASSERT_TRUE(identity_save("a", 1, pki.leaf.key_pem, reply_for(pki.leaf, pki.root)));
    // A directory squatting on cert.pem stops the publication after ca.pem
    // and key.pem of the new identity went out.
    std::filesystem::remove(e.dir() / "cert.pem");
    std::filesystem::create_directories(e.dir() / "cert.pem" / "x");
    auto r = identity_save("b", 2, pki.other_leaf.key_pem, reply_for(pki.other_leaf, pki.other_root));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
    EXPECT_TRUE(temp_files(e.dir()).empty());
    EXPECT_NE(fs::read_file(e.dir() / "identity.json")->find("wss://a:1/ws/worker"), std::string::npos);
    std::filesystem::remove_all(e.dir() / "cert.pem");
    write(e.dir() / "cert.pem", pki.leaf.cert_pem);
    auto mixed = identity_load(e.dir());
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().to_string(), "identity store: key.pem does not match the certificate in cert.pem");
    write(e.dir() / "key.pem", pki.leaf.key_pem);
    mixed = identity_load(e.dir());
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().to_string(), "identity store: ca.pem does not match the spki_pin in identity.json");
}

// A re-enrollment whose certificate could never be loaded beside its key
// must not replace a working identity.
TEST(IdentityStore, SaveRefusesACertificateThatCannotServeTheKey) {
    const auto& pki = test_pki();
    struct Case {
        const char* name;
        std::string certificate;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another key's certificate", pki.other_leaf.cert_pem,
         "identity store: issued certificate does not match key.pem"},
        {"CA first, then the leaf", pki.root.cert_pem + pki.leaf.cert_pem,
         "identity store: issued certificate does not match key.pem"},
        {"no certificate", "", "identity store: issued certificate holds no X.509 certificate"},
        {"a block that is not a certificate",
         pki.leaf.cert_pem + "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n",
         "identity store: issued certificate holds a block that is not an X.509 certificate"},
    };
    for (const auto& c : cases) {
        EnrollEnv e;
        ASSERT_TRUE(identity_save("a", 1, pki.other_leaf.key_pem, reply_for(pki.other_leaf, pki.other_root)));
        std::map<std::string, std::string> before;
        for (const auto& f : std::filesystem::directory_iterator(e.dir()))
            before[f.path().filename().string()] = *fs::read_file(f.path());
        auto reply = reply_for(pki.leaf, pki.root);
        reply.certificate = c.certificate;
        auto r = identity_save("b", 2, pki.leaf.key_pem, reply);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        std::map<std::string, std::string> after;
        for (const auto& f : std::filesystem::directory_iterator(e.dir()))
            after[f.path().filename().string()] = *fs::read_file(f.path());
        EXPECT_EQ(after, before) << c.name;
    }
}

TEST(IdentityStore, PrivateFileWriter) {
    TempDir d;
    const auto old_umask = ::umask(0077 ^ 0777);
    auto ok = write_private_file(d.path() / "secret.txt", "abc");
    ::umask(old_umask);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode_of(d.path() / "secret.txt"), 0600u);
    EXPECT_EQ(*fs::read_file(d.path() / "secret.txt"), "abc");
    auto missing_parent = write_private_file(d.path() / "nope" / "x", "abc");
    ASSERT_FALSE(missing_parent);
    EXPECT_EQ(missing_parent.error().kind(), WorkerError::Kind::Io);
    EXPECT_FALSE(std::filesystem::exists(d.path() / "nope"));
    EXPECT_TRUE(temp_files(d.path()).empty());
}

TEST(IdentityStore, TrustFilePublisher) {
    TempDir d;
    const auto key = d.path() / "certs.d" / "host:5000" / "client.key";
    ASSERT_TRUE(write_file_with_parent(key, "k", true));
    EXPECT_EQ(mode_of(key), 0600u);
    ASSERT_TRUE(write_file_with_parent(d.path() / "certs.d" / "host:5000" / "ca.crt", "c", false));
    EXPECT_EQ(write_file_with_parent("client.key", "k", true).error(), "certificate path has no parent");
    // Publishing over a directory fails at the rename; nothing is left behind.
    std::filesystem::create_directories(d.path() / "certs.d" / "busy" / "inner");
    auto busy = write_file_with_parent(d.path() / "certs.d" / "busy", "x", true);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().starts_with("publish certs.d: ")) << busy.error();
    EXPECT_TRUE(temp_files(d.path() / "certs.d").empty());
}

TEST(IdentityStore, RandomUuidShape) {
    for (int i = 0; i < 64; ++i) {
        const auto id = *random_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
        EXPECT_EQ(id, text::to_lower_ascii(id));
    }
}

TEST(EnrollmentToken, ParseTable) {
    const std::string prefix = CORVANE_TOKEN_VENDOR_PREFIX;
    const std::string half(43, 'A');
    const std::string pin = "0123456789abcdefghijklmnopqrstuvwxyzABC-_xy";
    struct Case {
        std::string token;
        std::string error;
    };
    const std::vector<Case> cases = {
        {prefix + half + "_" + pin, ""},
        {"wrongpref_" + half + "_" + pin, "missing " + prefix + " prefix"},
        {prefix + half + "_" + pin + "\n", "wrong length"},
        {prefix + half + "-" + pin, "missing separator"},
        {prefix + half + "_" + pin.substr(0, 42) + "+", "non-base64url content"},
        {prefix + half.substr(0, 42) + "/" + "_" + pin, "non-base64url content"},
    };
    for (const auto& c : cases) {
        auto r = parse_enrollment_token(c.token);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.token;
            EXPECT_EQ(r->ca_pin, pin);
            EXPECT_EQ(r->token_secret, half);
        } else {
            ASSERT_FALSE(r) << c.token;
            EXPECT_EQ(r.error().to_string(), "enrollment token malformed: " + c.error);
        }
    }
    EXPECT_EQ(("missing " + prefix + " prefix").size(), 25u);
}

TEST(InstallationId, CreatedOnceAndValidated) {
    TempDir d;
    ScopedEnv env;
    const auto path = d.path() / "sub" / "machine-id";
    env.set("CRVN_MACHINE_ID_FILE", path.string());
    auto first = installation_id();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*fs::read_file(path), *first + "\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(*installation_id(), *first);
    EXPECT_TRUE(temp_files(path.parent_path()).empty());

    write(path, "\n\n  6F9619FF-8B86-4D01-B42D-00CF4FC964FF \n\n");
    EXPECT_EQ(*installation_id(), "6F9619FF-8B86-4D01-B42D-00CF4FC964FF");
    write(path, "6f9619ff-8b86-1d01-b42d-00cf4fc964ff\n");
    auto v1 = installation_id();
    ASSERT_FALSE(v1);
    EXPECT_EQ(v1.error().to_string(), "identity store: " + path.string() + " does not contain a valid UUIDv4");

    if (::geteuid() != 0) {
        const auto locked = d.path() / "locked";
        std::filesystem::create_directory(locked);
        ::chmod(locked.c_str(), 0500);
        env.set("CRVN_MACHINE_ID_FILE", (locked / "machine-id").string());
        auto denied = installation_id();
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().kind(), WorkerError::Kind::Io);
        EXPECT_TRUE(temp_files(locked).empty());
    }
}

}  // namespace
}  // namespace corvane
