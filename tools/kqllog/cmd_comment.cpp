// kqllog comment SEQ TEXT: a comment (work note) on a stored event.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/status.hpp"
#include "tools/kqllog/values.hpp"

namespace kqllog {
namespace {

constexpr uint32_t kCommandComment = 8;  // queue command type of a comment

// The default author of a comment: the name of the effective user, or root when the user database
// has no entry for that ID.
std::string currentUser()
{
    if (const passwd *pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
        return pw->pw_name;
    return "root";
}

// The comment as the service takes it: [local time, user, text].
std::string commentJson(const std::string &user, const std::string &text)
{
    time_t now = std::time(nullptr);
    struct tm broken {};
    // Starts empty so that a failed time conversion still leaves a valid string and the array
    // keeps its three elements.
    char stamp[64] = "";
    if (localtime_r(&now, &broken) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &broken);
    nlohmann::json value = nlohmann::json::array({stamp, user, text});
    // The replace handler puts U+FFFD where user or text is not valid UTF-8; the default handler
    // would throw instead. The indent of -1 keeps the JSON on one line.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int cmdComment(Settings &settings)
{
    if (settings.operands.size() != 2)
        return usage(settings, "SEQ and TEXT expected");
    uint32_t seq = 0;
    std::string problem;
    if (!numberValue(settings.operands[0], "SEQ", seq, problem))
        return usage(settings, problem);
    const std::string &text = settings.operands[1];
    const std::string user = settings.user ? *settings.user : currentUser();
    // The limits the record builder applies to comments.
    uint32_t status = KQLOGSUPTValidateComment(text.c_str(), KQL_MAX_COMMENT_LEN);
    if (status != KQL_STATUS_SUCCESS)
        return refused("comment: TEXT refused", status, textRefusal(text, status, KQL_MAX_COMMENT_LEN));
    // The name is checked even when it came from the user database, and against its own length
    // limit rather than the one for the text.
    if ((status = KQLOGSUPTValidateComment(user.c_str(), KQL_MAX_USERINFO_LEN)) != KQL_STATUS_SUCCESS)
        return refused("comment: --user refused", status, textRefusal(user, status, KQL_MAX_USERINFO_LEN));
    const std::string json = commentJson(user, text);

    ManagerCall call("comment");
    int32_t replyStatus = -1;
    // The arguments are variadic, so each must have the width its type letter names: a plain 0 in
    // place of uint64_t{0} would be too narrow for t. The 1 before "Comment" is the number of
    // entries in a{ss}, a single pair with the JSON as its value.
    if (int exit = call.run("SubmitKQLog", false, "qqquqqtsqa{ss}", static_cast<uint16_t>(kCommandComment),
                            uint16_t{0}, uint16_t{0}, seq, uint16_t{0}, uint16_t{0}, uint64_t{0}, "",
                            uint16_t{1}, 1, "Comment", json.c_str());
        exit != kExitOk || (exit = call.read("i", &replyStatus)) != kExitOk)
        return exit;
    if (replyStatus != 0)
        return refused("comment", static_cast<uint32_t>(replyStatus));
    // Status 0 says the service took the command, so the message claims no more than that it is
    // queued.
    std::printf("comment on event %u queued\n", seq);
    return kExitOk;
}

}  // namespace kqllog
