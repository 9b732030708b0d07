#include "security/SecurityManager.h"
#include "Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <latch>
#include <thread>

using namespace corvane;
namespace fs = std::filesystem;

namespace {

const std::string kNoKey = "Failed to retrieve or create private key.\n";

constexpr auto kFile = SecurityManager::NewKeys::inFile; // these are the file store's cases: no TPM is asked

// The public key as a report gets it from store, which, a file store, answers at once.
std::optional<std::string> publicKey(SecurityManager& store)
{
    auto found = std::make_shared<std::optional<DeviceKeyPtr>>();
    store.withKey([found](DeviceKeyPtr key) { *found = std::move(key); });
    EXPECT_TRUE(found->has_value());
    const DeviceKeyPtr key = found->value_or(nullptr);
    return key ? std::optional(key->publicKey()) : std::nullopt;
}

std::optional<std::string> publicKey(const fs::path& folder)
{
    SecurityManager store(folder, kFile);
    return publicKey(store);
}

std::size_t entries(const fs::path& folder)
{
    return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Runs body with root's power over file modes set aside for this thread, so
// that even root obeys them, and returns what it wrote to standard output.
std::string outputObeyingModes(const std::function<void()>& body)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {};
    EXPECT_EQ(syscall(SYS_capget, &header, saved), 0);
    __user_cap_data_struct obeying[2] = {saved[0], saved[1]};
    obeying[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    EXPECT_EQ(syscall(SYS_capset, &header, obeying), 0);
    const std::string output = testfiles::outputOf(body);
    EXPECT_EQ(syscall(SYS_capset, &header, saved), 0);
    return output;
}

class SecurityManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string name = testing::TempDir() + "corvane-key-XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        root = name;
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

} // namespace

TEST_F(SecurityManagerTest, AnUnusableKeyIsReportedAndLeftAsItWas)
{
    // A sound private key, but not a P-256 one.
    const std::string ed25519 =
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIAN0Ukxq6JgHIix0tHtA6dkyeEwyf1mExPSl7ObB2SXV\n"
        "-----END PRIVATE KEY-----\n";
    ASSERT_TRUE(publicKey(root / "good"));
    const std::string good = testfiles::read(SecurityManager(root / "good", kFile).keyPath());

    using Damage = std::function<void(const fs::path&)>;
    const std::pair<std::string, Damage> cases[] = {
        {"error:", [](const fs::path& key) { testfiles::write(key, std::string("not a key\0\xff", 11)); }},
        {"error:", [](const fs::path& key) { testfiles::write(key, ""); }},
        {"Not an EC P-256 private key", [&](const fs::path& key) { testfiles::write(key, ed25519); }},
        {"File too large", [&](const fs::path& key) { testfiles::write(key, good + std::string(64 * 1024, '\n')); }},
        {"Is a directory", [](const fs::path& key) { fs::create_directory(key); }},
        {"error:", [](const fs::path& key) { ASSERT_EQ(mkfifo(key.c_str(), 0600), 0); }}, // never waits for a writer
        {"No such file or directory", [](const fs::path& key) { fs::create_symlink("gone.pem", key); }},
        {"Permission denied",
            [&](const fs::path& key) { testfiles::write(key, good), fs::permissions(key, fs::perms::none); }},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [reason, damage] = cases[i];
        SCOPED_TRACE(reason);
        const fs::path key = SecurityManager(root / std::to_string(i), kFile).keyPath();
        fs::create_directories(key.parent_path());
        damage(key);
        const auto before = fs::symlink_status(key);
        const std::string bytes = fs::is_regular_file(before) ? testfiles::read(key) : "";
        const std::string output = outputObeyingModes([&] {
            SecurityManager store(key.parent_path(), kFile); // each report looks again
            publicKey(store);
            publicKey(store);
        });
        const std::string lookup = "Key lookup error: " + key.string() + ": " + reason;
        EXPECT_EQ(output.rfind(lookup, 0), 0u) << output;
        EXPECT_NE(output.find("\n" + kNoKey + lookup), std::string::npos) << output;
        EXPECT_EQ(fs::symlink_status(key).type(), before.type());
        if (fs::is_regular_file(before)) {
            fs::permissions(key, fs::perms::owner_read);
            EXPECT_EQ(testfiles::read(key), bytes);
        }
        EXPECT_EQ(entries(key.parent_path()), 1u);
    }
}

TEST_F(SecurityManagerTest, AKeyThatCannotBeStoredLeavesNothingBehind)
{
    const fs::path folder = root / "corvane";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(outputObeyingModes([&] { publicKey(folder); }), "Key generation error: Permission denied\n" + kNoKey);
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(entries(folder), 0u);
}

TEST_F(SecurityManagerTest, TheCachedKeyIsReadAgainAfterAChangeAndLeftoversGo)
{
    const fs::path folder = root / "data" / "corvane"; // missing: the store makes it
    SecurityManager store(folder, kFile), other(root / "other", kFile);
    const std::optional<std::string> first = publicKey(store), second = publicKey(other);
    ASSERT_TRUE(first && second && first != second);

    // Same inode and size; only the nanoseconds of the modification time tell.
    struct stat before = {};
    ASSERT_EQ(stat(store.keyPath().c_str(), &before), 0);
    testfiles::write(store.keyPath(), testfiles::read(other.keyPath()));
    const timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec, before.st_mtim.tv_nsec ^ 1}};
    ASSERT_EQ(utimensat(AT_FDCWD, store.keyPath().c_str(), times, 0), 0);
    EXPECT_EQ(publicKey(store), second);

    // A temporary key a crash left behind goes at the next start; one being written right now stays.
    const fs::path stale = folder / ("." + store.keyPath().filename().string() + ".a1B2c3");
    const fs::path fresh = folder / ("." + store.keyPath().filename().string() + ".d4E5f6");
    testfiles::write(stale, "half a key");
    testfiles::write(fresh, "half a key");
    const timespec old[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec - 120, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    fs::remove(store.keyPath());
    const std::optional<std::string> third = publicKey(folder);
    ASSERT_TRUE(third);
    EXPECT_NE(third, first);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(SecurityManagerTest, TwoCreatingAtOnceEndWithOneKey)
{
    for (int round = 0; round < 8; ++round) {
        const fs::path shared = root / std::to_string(round);
        std::optional<std::string> keys[2];
        std::latch start(2);
        auto create = [&](std::optional<std::string>& key) {
            start.arrive_and_wait();
            key = publicKey(shared);
        };
        std::thread first(create, std::ref(keys[0])), second(create, std::ref(keys[1]));
        first.join();
        second.join();
        ASSERT_TRUE(keys[0]);
        EXPECT_EQ(keys[0], keys[1]);
        EXPECT_EQ(publicKey(shared), keys[0]);
        EXPECT_EQ(entries(shared), 1u);
    }
}
