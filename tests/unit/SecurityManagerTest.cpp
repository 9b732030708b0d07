#include "security/SecurityManager.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

using namespace corvane;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoKey = "Failed to retrieve or create private key.\n";

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<unsigned char> fromBase64(const std::string& text)
{
    std::vector<unsigned char> bytes(text.size());
    const int length = EVP_DecodeBlock(
        bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    bytes.resize(std::size_t(std::max(length, 0)) - std::size_t(std::count(text.begin(), text.end(), '=')));
    return bytes;
}

// Checks with OpenSSL alone: the key is rebuilt from the exported point, not taken from the store.
bool verifies(const std::string& publicKey, std::string_view message, const std::string& signature)
{
    std::vector<unsigned char> point = fromBase64(publicKey);
    char group[] = "P-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    const OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(context.get()) != 1
        || EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1)
        return false;
    const SecurityManager::PrivateKey key(raw);
    const std::vector<unsigned char> der = fromBase64(signature);
    const OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> digest(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit_ex(digest.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1
        && EVP_DigestVerify(digest.get(), der.data(), der.size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
        == 1;
}

std::string readToEnd(int fd)
{
    std::string bytes;
    char buffer[512];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, std::size_t(n));
    close(fd);
    return bytes;
}

std::size_t entries(const fs::path& folder)
{
    return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Runs body in a child process whose stdout is returned. Without its capabilities even root
// obeys file modes there, so "unreadable" and "unwritable" mean what they say.
std::string childOutput(const std::function<void()>& body)
{
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &header, caps) == 0) {
            caps[0].effective = caps[1].effective = 0;
            if (syscall(SYS_capset, &header, caps) != 0)
                _exit(2);
        }
        body();
        std::fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    const std::string output = readToEnd(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}

class SecurityManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string name = testing::TempDir() + "corvane-key-XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        root = name;
        folder = root / "data" / "corvane"; // missing: the store makes it
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }

    fs::path root;
    fs::path folder;
};

} // namespace

TEST_F(SecurityManagerTest, SignaturesVerifyOverTheExactBytes)
{
    SecurityManager store(folder);
    testing::internal::CaptureStdout();
    const std::string messages[] = {"", std::string("{\"ssid\":\"a\\/b\"}\0\xc3\xa9", 18), std::string(100000, 'x')};
    for (const std::string& message : messages) {
        const std::optional<std::string> signature = store.sign(message);
        const std::optional<std::string> publicKey = store.publicKeyBase64();
        ASSERT_TRUE(signature && publicKey);
        EXPECT_EQ(publicKey->size(), 88u);
        EXPECT_EQ(publicKey->front(), 'B');
        EXPECT_TRUE(verifies(*publicKey, message, *signature)) << message.size();
        EXPECT_FALSE(verifies(*publicKey, message + " ", *signature));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SecurityManagerTest, KeyIsStoredPrivatelyOnceAndFoundAgain)
{
    const std::optional<std::string> publicKey = SecurityManager(folder).publicKeyBase64();
    const fs::path keyPath = SecurityManager(folder).keyPath();
    ASSERT_TRUE(publicKey);
    const std::string pem = readFile(keyPath);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(keyPath).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A restart finds it; a creation that loses to an existing key returns that key and keeps the file.
    SecurityManager restarted(folder);
    EXPECT_EQ(restarted.publicKeyBase64(), publicKey);
    const SecurityManager::PrivateKey created = restarted.createPrivateKey();
    ASSERT_TRUE(created);
    EXPECT_EQ(EVP_PKEY_eq(created.get(), restarted.getOrCreatePrivateKey().get()), 1);
    EXPECT_EQ(readFile(keyPath), pem);
    EXPECT_EQ(entries(folder), 1u); // no temporary file left
}

TEST_F(SecurityManagerTest, ChangedOrRemovedKeyFileIsSeenAtTheNextCall)
{
    SecurityManager store(folder);
    const std::optional<std::string> first = store.publicKeyBase64();
    SecurityManager other(root / "other");
    const std::optional<std::string> second = other.publicKeyBase64();
    const std::string secondPem = readFile(other.keyPath());
    ASSERT_EQ(secondPem.size(), fs::file_size(store.keyPath()));

    // Same inode and size; only the nanoseconds of the modification time tell.
    struct stat before = {};
    ASSERT_EQ(stat(store.keyPath().c_str(), &before), 0);
    writeFile(store.keyPath(), secondPem);
    const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec, before.st_mtim.tv_nsec ^ 1}};
    ASSERT_EQ(utimensat(AT_FDCWD, store.keyPath().c_str(), times, 0), 0);
    EXPECT_EQ(store.publicKeyBase64(), second);

    fs::remove(store.keyPath());
    const std::optional<std::string> third = store.publicKeyBase64();
    ASSERT_TRUE(third && first && second);
    EXPECT_NE(*third, *first);
    EXPECT_NE(*third, *second);
    EXPECT_TRUE(fs::exists(store.keyPath()));
}

TEST_F(SecurityManagerTest, UnusableKeyFileIsLeftAsItWas)
{
    const OpenSslPtr<EVP_PKEY, EVP_PKEY_free> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(1024)));
    const OpenSslPtr<BIO, BIO_free> rsaPem(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(rsaPem.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* rsaText = nullptr;
    const long rsaSize = BIO_get_mem_data(rsaPem.get(), &rsaText);
    const std::string rsaKey(rsaText, std::size_t(rsaSize));

    struct Case {
        std::string name, bytes, reason;
    };
    const Case cases[] = {
        {"garbage", std::string("not a key\0\xff", 11), "error:"}, {"empty", "", "error:"},
        {"rsa", rsaKey, "Not an EC P-256 private key"}, {"directory", "", "Is a directory"},
        {"fifo", "", "error:"}, // opening must not wait for a writer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityManager store(root / c.name);
        const fs::path key = store.keyPath();
        fs::create_directories(key.parent_path());
        if (c.name == "directory")
            fs::create_directory(key);
        else if (c.name == "fifo")
            ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
        else
            writeFile(key, c.bytes);

        testing::internal::CaptureStdout();
        EXPECT_FALSE(store.sign("payload"));
        EXPECT_FALSE(store.publicKeyBase64());
        std::istringstream lines(testing::internal::GetCapturedStdout());
        std::string lookup, noKey, lookupAgain, rest;
        std::getline(lines, lookup);
        std::getline(lines, noKey);
        std::getline(lines, lookupAgain);
        const std::string prefix = "Key lookup error: " + key.string() + ": ";
        EXPECT_EQ(lookup.rfind(prefix + c.reason, 0), 0u) << lookup;
        EXPECT_EQ(noKey + "\n", kNoKey);
        EXPECT_EQ(lookupAgain, lookup);
        EXPECT_FALSE(std::getline(lines, rest));
        EXPECT_EQ(entries(key.parent_path()), 1u);
        if (fs::is_regular_file(key)) {
            EXPECT_EQ(readFile(key), c.bytes);
        }
    }
}

TEST_F(SecurityManagerTest, UnreadableKeyFileIsLeftAsItWas)
{
    SecurityManager store(folder);
    ASSERT_TRUE(store.publicKeyBase64());
    const std::string pem = readFile(store.keyPath());
    fs::permissions(store.keyPath(), fs::perms::none);
    const std::string output = childOutput([&] { SecurityManager(folder).sign("payload"); });
    EXPECT_EQ(output, "Key lookup error: " + store.keyPath().string() + ": Permission denied\n" + std::string(kNoKey));
    fs::permissions(store.keyPath(), fs::perms::owner_read);
    EXPECT_EQ(readFile(store.keyPath()), pem);
}

TEST_F(SecurityManagerTest, KeyThatCannotBeStoredLeavesNothingBehind)
{
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(childOutput([&] {
        SecurityManager store(folder);
        store.sign("payload");
        store.publicKeyBase64();
    }),
        "Key generation error: Permission denied\n" + std::string(kNoKey)
            + "Key generation error: Permission denied\n");

    // A write that fails half-way removes its temporary file.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(childOutput([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit noFileSize{0, 0};
        setrlimit(RLIMIT_FSIZE, &noFileSize);
        SecurityManager(folder).sign("payload");
    }),
        "Key generation error: File too large\n" + std::string(kNoKey));
    EXPECT_EQ(entries(folder), 0u);
}

TEST_F(SecurityManagerTest, TwoProcessesCreatingAtOnceEndWithOneKey)
{
    for (int round = 0; round < 8; ++round) {
        const fs::path shared = root / std::to_string(round);
        int go[2], results[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(results), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            child = fork();
            if (child == 0) {
                char none;
                close(go[1]);
                const bool released = read(go[0], &none, 1) == 0; // the parent closes for both at once
                const std::string line = SecurityManager(shared).publicKeyBase64().value_or("none") + "\n";
                _exit(released && write(results[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1);
            }
        }
        close(go[0]);
        close(go[1]);
        close(results[1]);
        const std::string output = readToEnd(results[0]);
        for (pid_t child : children)
            waitpid(child, nullptr, 0);

        const std::string key = SecurityManager(shared).publicKeyBase64().value_or("missing");
        EXPECT_EQ(output, key + "\n" + key + "\n");
        EXPECT_EQ(entries(shared), 1u);
    }
}
