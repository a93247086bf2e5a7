// Message registry: a JSON file holding, per message ID, its severity,
// category, texts and marks. The file is parsed once and kept in memory; it
// is parsed again only when its path setting or the file itself changed, and
// the file is looked at no more than once a second, so that the three
// lookups of every event cost a hash lookup each.
//
// File layout:
//   { "Language": "en", "RegistryPrefix": "KQLog", "RegistryVersion": "1.0.0",
//     "OwningEntity": "...",
//     "Messages": { "<ID>": { "Severity": 3, "Category": 4,
//                            "Message": "text with %1 slots",
//                            "Resolution": "...", "DetailedDescription": "...",
//                            "Debug": false, "ReParse": false }, ... } }
#include "platform/msgregistry.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dlog.h"
#include "records/kqlitemtext.hpp"
#include "records/kqlogrecord.h"

// The built-in default of the registry path. The build defines all four:
// a library loaded from KQL_BUILD_LIBRARY_DIR runs from the build tree and
// reads the source tree's copy; an installed library reads the copy installed
// beside it (KQL_LIBDIR_TO_REGISTRY, relative to the library's folder, so that
// an installed tree moved elsewhere still finds its own copy), and
// KQL_INSTALLED_MESSAGE_REGISTRY when its own location cannot be found.
#ifndef KQL_INSTALLED_MESSAGE_REGISTRY
#define KQL_INSTALLED_MESSAGE_REGISTRY "/usr/share/kqlog/msgregistry.json"
#endif
#ifndef KQL_SOURCE_MESSAGE_REGISTRY
#define KQL_SOURCE_MESSAGE_REGISTRY KQL_INSTALLED_MESSAGE_REGISTRY
#endif
#ifndef KQL_LIBDIR_TO_REGISTRY
#define KQL_LIBDIR_TO_REGISTRY "../share/kqlog/msgregistry.json"
#endif

namespace {

constexpr auto kRecheckInterval = std::chrono::seconds(1);

struct Message {
    uint32_t severity = 0;
    uint32_t category = 0;
    std::string text;
    std::string resolution;
    std::string description;
    bool debug = false;
    bool reparse = false;
};

struct Registry {
    bool available = false;
    MsgRegIdentity identity {};
    std::unordered_map<std::string, Message> messages;
};

// Identity of the file a registry was read from.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;

    bool operator==(const FileStamp &) const = default;
};

FileStamp stampOf(const std::string &path)
{
    FileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

// The real folder of the file holding this library, "" when not known.
std::string libraryDir()
{
    Dl_info info {};
    if (::dladdr(reinterpret_cast<void *>(&MsgRegGetDefaultPath), &info) == 0 ||
        info.dli_fname == nullptr)
        return "";
    char real[PATH_MAX];
    if (::realpath(info.dli_fname, real) == nullptr)
        return "";
    std::string path(real);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

std::string defaultRegistryPath()
{
    std::string dir = libraryDir();
    if (dir.empty())
        return KQL_INSTALLED_MESSAGE_REGISTRY;
#ifdef KQL_BUILD_LIBRARY_DIR
    char buildDir[PATH_MAX];
    if (::realpath(KQL_BUILD_LIBRARY_DIR, buildDir) != nullptr && dir == buildDir)
        return KQL_SOURCE_MESSAGE_REGISTRY;
#endif
    return dir + "/" + KQL_LIBDIR_TO_REGISTRY;
}

std::string registryPath()
{
    const char *setting = std::getenv("KQL_MESSAGE_REGISTRY");
    return setting != nullptr && *setting != '\0' ? std::string(setting)
                                                   : std::string(MsgRegGetDefaultPath());
}

std::string textMember(const nlohmann::json &object, const char *name)
{
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagMember(const nlohmann::json &object, const char *name)
{
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A number member within [0, max]; false when missing or out of range.
bool numberMember(const nlohmann::json &object, const char *name, uint32_t max, uint32_t &out)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned())
        return false;
    uint64_t value = it->get<uint64_t>();
    if (value > max)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// A member that fits the identity's fields and is made only of the bytes that
// `allowed` takes; the fallback otherwise.
template <typename Allowed>
void identityMember(const nlohmann::json &document, const char *name, const char *fallback,
                    Allowed allowed, char (&out)[MSGREG_NAME_MAX])
{
    std::string value = textMember(document, name);
    bool usable = !value.empty() && value.size() < MSGREG_NAME_MAX;
    for (char c : value)
        usable = usable && allowed(static_cast<unsigned char>(c));
    if (!usable) {
        if (document.contains(name))
            KQLLOG(DLOG_ERROR, "MsgRegistry: %s is not usable, %s taken", name, fallback);
        value = fallback;
    }
    std::memcpy(out, value.c_str(), value.size() + 1);
}

// "MAJOR.MINOR.ERRATA", each a number; false for any other form.
bool parseVersion(const char *text, MsgRegIdentity &identity)
{
    unsigned major = 0, minor = 0, errata = 0;
    int used = 0;
    if (std::sscanf(text, "%u.%u.%u%n", &major, &minor, &errata, &used) != 3 ||
        text[used] != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    identity.major = major;
    identity.minor = minor;
    identity.errata = errata;
    return true;
}

MsgRegIdentity identityOf(const nlohmann::json &document)
{
    MsgRegIdentity identity {};
    auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
    auto versionByte = [](unsigned char c) { return std::isdigit(c) != 0 || c == '.'; };
    auto printable = [](unsigned char c) { return c >= 0x20 && c != 0x7F; };
    identityMember(document, "RegistryPrefix", MSGREG_DEFAULT_PREFIX, alnum, identity.prefix);
    identityMember(document, "RegistryVersion", MSGREG_DEFAULT_VERSION, versionByte, identity.version);
    if (!parseVersion(identity.version, identity)) {
        KQLLOG(DLOG_ERROR, "MsgRegistry: RegistryVersion %s is not MAJOR.MINOR.ERRATA, %s taken",
               identity.version, MSGREG_DEFAULT_VERSION);
        std::strcpy(identity.version, MSGREG_DEFAULT_VERSION);
        parseVersion(identity.version, identity);
    }
    identityMember(document, "OwningEntity", MSGREG_DEFAULT_OWNER, printable, identity.owningEntity);
    auto tag = [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; };
    identityMember(document, "Language", "en", tag, identity.language);
    return identity;
}

std::shared_ptr<const Registry> parseRegistry(const std::string &path)
{
    auto registry = std::make_shared<Registry>();
    std::ifstream in(path);
    if (!in) {
        KQLLOG(DLOG_ERROR, "MsgRegistry: cannot open %s", path.c_str());
        return registry;
    }
    nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
    auto messages = document.is_object() ? document.find("Messages") : document.end();
    if (document.is_discarded() || !document.is_object() || messages == document.end() ||
        !messages->is_object()) {
        KQLLOG(DLOG_ERROR, "MsgRegistry: %s is not a message registry", path.c_str());
        return registry;
    }
    for (const auto &[id, object] : messages->items()) {
        Message message;
        if (!object.is_object() ||
            !numberMember(object, "Severity", KQL_SEVERITY_MAX, message.severity) ||
            !numberMember(object, "Category", KQL_CATEGORY_MAX, message.category)) {
            KQLLOG(DLOG_ERROR, "MsgRegistry: entry %s skipped: no valid severity or category",
                   id.c_str());
            continue;
        }
        message.text = textMember(object, "Message");
        message.resolution = textMember(object, "Resolution");
        message.description = textMember(object, "DetailedDescription");
        message.debug = flagMember(object, "Debug");
        message.reparse = flagMember(object, "ReParse");
        registry->messages.emplace(id, std::move(message));
    }
    registry->identity = identityOf(document);
    registry->available = true;
    KQLLOG(DLOG_PROGRESS, "MsgRegistry: %zu messages from %s", registry->messages.size(),
           path.c_str());
    return registry;
}

class RegistryCache {
public:
    std::shared_ptr<const Registry> current()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        std::string path = registryPath();
        if (registry_ && path == path_ && now - checked_ < kRecheckInterval)
            return registry_;
        checked_ = now;
        FileStamp stamp = stampOf(path);
        if (!registry_ || path != path_ || !(stamp == stamp_)) {
            try {
                registry_ = parseRegistry(path);
            } catch (const std::exception &e) {
                KQLLOG(DLOG_ERROR, "MsgRegistry: reading %s failed: %s", path.c_str(), e.what());
                registry_ = std::make_shared<Registry>();
            }
            path_ = path;
            stamp_ = stamp;
        }
        return registry_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const Registry> registry_;
    std::string path_;
    FileStamp stamp_;
    std::chrono::steady_clock::time_point checked_{};
};

RegistryCache &cache()
{
    static RegistryCache instance;
    return instance;
}

// The entry of a message ID; null when the registry lacks it. status gets
// 295 for an ID it lacks and MSGREG_STATUS_UNAVAILABLE without a registry.
const Message *find(const Registry &registry, const char *messageID, uint32_t &status)
{
    if (!registry.available) {
        status = MSGREG_STATUS_UNAVAILABLE;
        return nullptr;
    }
    // A message ID never exceeds its 12-byte record field.
    std::string id(messageID, strnlen(messageID, KQL_MSGID_FIELD_LEN));
    auto it = registry.messages.find(id);
    if (it == registry.messages.end()) {
        status = MSGREG_STATUS_NOT_FOUND;
        return nullptr;
    }
    status = MSGREG_STATUS_SUCCESS;
    return &it->second;
}

// The arguments of an argument list: NUL-terminated texts, ended by an empty
// one or by the end of the bytes.
std::vector<std::string_view> splitArguments(const uint8_t *args, uint32_t length)
{
    std::vector<std::string_view> out;
    if (args == nullptr)
        return out;
    const char *text = reinterpret_cast<const char *>(args);
    uint32_t position = 0;
    while (position < length) {
        const void *nul = std::memchr(text + position, '\0', length - position);
        uint32_t end = nul != nullptr ? static_cast<uint32_t>(static_cast<const char *>(nul) - text)
                                      : length;
        if (end == position)
            break;
        out.emplace_back(text + position, end - position);
        position = end + 1;
    }
    return out;
}

// Copies the text into out (capacity bytes, NUL-terminated), replacing each
// slot %N by the N-th argument (nothing when there is none); cut to fit.
void fillSlots(const std::string &text, const std::vector<std::string_view> &args, char *out,
               size_t capacity)
{
    size_t used = 0;
    auto put = [&](std::string_view part) {
        size_t room = capacity - 1 - used;
        size_t n = part.size() < room ? part.size() : room;
        std::memcpy(out + used, part.data(), n);
        used += n;
    };
    for (size_t i = 0; i < text.size() && used < capacity - 1;) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            size_t j = i + 1;
            size_t index = 0;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9' && index < 1000)
                index = index * 10 + static_cast<size_t>(text[j++] - '0');
            // Arguments are stored XML-escaped; the filled message is
            // escaped as a whole once it is complete.
            if (index >= 1 && index <= args.size())
                put(KQLUnescapeStored(args[index - 1]));
            i = j;
            continue;
        }
        put(std::string_view(&text[i], 1));
        i++;
    }
    out[used] = '\0';
}

void copyBounded(const std::string &text, char *out, size_t capacity)
{
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

uint32_t copyName(const char *name, char *buffer, uint32_t size)
{
    if (name == nullptr || buffer == nullptr || size == 0)
        return MSGREG_STATUS_INVALID;
    size_t length = std::strlen(name);
    if (length >= size)
        return MSGREG_STATUS_INVALID;
    std::memcpy(buffer, name, length + 1);
    return MSGREG_STATUS_SUCCESS;
}

// Marks are asked for every event; any failure reads as "not marked".
template <typename Mark>
uint8_t markOf(const char *messageID, Mark mark)
{
    if (messageID == nullptr)
        return 0;
    try {
        auto registry = cache().current();
        uint32_t status = 0;
        const Message *message = find(*registry, messageID, status);
        return message != nullptr && mark(*message) ? 1 : 0;
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "MsgRegistry: lookup failed: %s", e.what());
        return 0;
    }
}

}  // namespace

extern "C" uint8_t MsgRegGetIsDebugMsgID(const char *messageID, const char *)
{
    return markOf(messageID, [](const Message &m) { return m.debug; });
}

extern "C" uint8_t MsgGetReParsingMsgID(const char *messageID, const char *)
{
    return markOf(messageID, [](const Message &m) { return m.reparse; });
}

extern "C" uint32_t MsgRegGetContentWNByMsgID(const char *messageID, const char *,
                                              const uint8_t *args, uint32_t argsLength,
                                              MsgRegContent *content)
{
    if (messageID == nullptr || content == nullptr)
        return MSGREG_STATUS_INVALID;
    try {
        auto registry = cache().current();
        uint32_t status = 0;
        const Message *message = find(*registry, messageID, status);
        if (message == nullptr) {
            KQLLOG(DLOG_TRACE, "MsgRegGetContentWNByMsgID: %.12s not held, status %u", messageID,
                   status);
            return status;
        }
        content->severity = message->severity;
        content->category = message->category;
        fillSlots(message->text, splitArguments(args, argsLength), content->message,
                  sizeof content->message);
        copyBounded(message->resolution, content->resolution, sizeof content->resolution);
        copyBounded(message->description, content->detailedDescription,
                    sizeof content->detailedDescription);
        return MSGREG_STATUS_SUCCESS;
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "MsgRegGetContentWNByMsgID: lookup failed: %s", e.what());
        return MSGREG_STATUS_UNAVAILABLE;
    }
}

extern "C" uint32_t MsgRegGetSeverityStr(uint32_t severity, const char *, char *buffer,
                                         uint32_t size)
{
    return copyName(KQLSeverityName(severity), buffer, size);
}

extern "C" uint32_t MsgRegGetCategoryStr(uint32_t category, const char *, char *buffer,
                                         uint32_t size)
{
    return copyName(KQLCategoryName(category), buffer, size);
}

extern "C" uint32_t MsgRegGetIdentity(MsgRegIdentity *identity)
{
    if (identity == nullptr)
        return MSGREG_STATUS_INVALID;
    try {
        auto registry = cache().current();
        if (!registry->available)
            return MSGREG_STATUS_UNAVAILABLE;
        *identity = registry->identity;
        return MSGREG_STATUS_SUCCESS;
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "MsgRegGetIdentity: lookup failed: %s", e.what());
        return MSGREG_STATUS_UNAVAILABLE;
    }
}

extern "C" uint32_t MsgRegForEachMessage(MsgRegVisitor visit, void *context)
{
    if (visit == nullptr)
        return MSGREG_STATUS_INVALID;
    try {
        auto registry = cache().current();
        if (!registry->available)
            return MSGREG_STATUS_UNAVAILABLE;
        std::vector<const std::string *> ids;
        ids.reserve(registry->messages.size());
        for (const auto &entry : registry->messages)
            ids.push_back(&entry.first);
        std::sort(ids.begin(), ids.end(), [](const std::string *a, const std::string *b) { return *a < *b; });
        for (const std::string *id : ids) {
            const Message &m = registry->messages.at(*id);
            const MsgRegMessage message{id->c_str(), m.severity, m.category, m.text.c_str(),
                                        m.resolution.c_str(), m.description.c_str()};
            if (visit(&message, context) != 0)
                break;
        }
        return MSGREG_STATUS_SUCCESS;
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "MsgRegForEachMessage: failed: %s", e.what());
        return MSGREG_STATUS_UNAVAILABLE;
    }
}

extern "C" const char *MsgRegGetDefaultPath(void)
{
    // Found once: the library does not move while it is loaded.
    static const std::string path = defaultRegistryPath();
    return path.c_str();
}
