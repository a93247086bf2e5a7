// Test fixture: every test runs in its own temporary data root, with the
// debug log written at full detail to a file inside it.
#ifndef KQL_TESTS_SUPPORT_TEST_ROOT_HPP
#define KQL_TESTS_SUPPORT_TEST_ROOT_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kqltest {

// A temporary directory that becomes KQL_ROOT while the object lives.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    // The path a fixed path of the service resolves to under this root.
    std::string resolve(const std::string &fixedPath) const { return path_ + fixedPath; }

private:
    std::string path_;
};

class KqlTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const TempRoot &root() const { return *root_; }
    std::string resolve(const std::string &fixedPath) const { return root_->resolve(fixedPath); }
    // Everything written to the debug log since the test began.
    std::string debugLog() const;
    bool logContains(const std::string &text) const;
    // Success when the texts appear in the debug log in this order; the
    // failure names the first one missing or out of place and shows the log
    // lines that hold any of them, as they stand.
    ::testing::AssertionResult logInOrder(const std::vector<std::string> &texts) const;

private:
    std::unique_ptr<TempRoot> root_;
    std::string logPath_;
};

// What a wait that timed out saw: `what`, then the last `lines` lines of the
// running test's debug log, written to standard error so that the failure
// that follows comes with them.
void reportWait(const std::string &what, size_t lines = 40);
// The last `lines` lines of the running test's debug log ("" outside a test).
std::string debugLogTail(size_t lines = 40);

// File helpers.
std::vector<uint8_t> readFile(const std::string &path);
void writeFile(const std::string &path, const std::vector<uint8_t> &bytes);
void writeText(const std::string &path, const std::string &text);
bool fileExists(const std::string &path);
int64_t fileSize(const std::string &path);

// Mounts a tmpfs of `bytes` over dir, in a mount namespace of this test
// process alone, so nothing is left mounted when the process ends. Returns
// why it could not (not root, no namespaces), or "" when mounted.
std::string mountPrivateTmpfs(const std::string &dir, size_t bytes);

}  // namespace kqltest

#endif
