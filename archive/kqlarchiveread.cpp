// Archives read back: each archive file of the history decoded, its whole
// Event elements taken, and each element turned into the entry it was
// written from (the writer's form, archive/kqleventxml.cpp, read in
// reverse).
#include "archive/kqlarchiveread.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "archive/kqleventxml.hpp"
#include "archive/kqlhistory.hpp"
#include "archive/kqlzip.h"
#include "engine/ikqlglobals.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"
#include "platform/kqlxmlhold.hpp"
#include "platform/numtext.hpp"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlogrecord.h"
#include "store/kqlfiles.h"

namespace {

const xmlChar *x(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

bool named(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

xmlNodePtr child(xmlNodePtr parent, const char *name)
{
    for (xmlNodePtr node = parent->children; node != nullptr; node = node->next)
        if (named(node, name))
            return node;
    return nullptr;
}

// The text of a node as the parser gives it (references resolved).
std::string contentOf(xmlNodePtr node)
{
    kql::XmlChars text(node != nullptr ? xmlNodeGetContent(node) : nullptr);
    return text ? reinterpret_cast<const char *>(text.get()) : "";
}

std::string attribute(xmlNodePtr node, const char *name, bool *present = nullptr)
{
    kql::XmlChars text(xmlGetProp(node, x(name)));
    if (present != nullptr)
        *present = text != nullptr;
    return text ? reinterpret_cast<const char *>(text.get()) : "";
}

// Text as the store keeps it: the record builder escapes '&', '<' and '>'
// (the writer put such text into the document as it stood).
std::string storedForm(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// A name of the writer's tables, or the decimal number written for a value
// without one.
template <typename Lookup>
uint16_t namedValue(const std::string &text, Lookup lookup)
{
    uint16_t value = 0;
    if (lookup(text, value))
        return value;
    uint64_t number = 0;
    return kql::parseUnsigned(text, number) && number <= UINT16_MAX ? static_cast<uint16_t>(number) : 0;
}

// The value that a table of names (KQLCategoryName, KQLSeverityName) gives
// this name.
bool valueOfName(const std::string &name, uint32_t max, const char *(*nameOf)(uint32_t), uint16_t &value)
{
    for (uint32_t v = 0; v <= max; v++) {
        const char *known = nameOf(v);
        if (known != nullptr && name == known) {
            value = static_cast<uint16_t>(v);
            return true;
        }
    }
    return false;
}

bool categoryOfName(const std::string &name, uint16_t &value)
{
    return valueOfName(name, KQL_CATEGORY_MAX, KQLCategoryName, value);
}

bool severityOfName(const std::string &name, uint16_t &value)
{
    return valueOfName(name, KQL_SEVERITY_MAX, KQLSeverityName, value);
}

// The header: agent, category, severity, time and sequence number.
bool readHeader(xmlNodePtr event, KQLEntry_gen &entry)
{
    bool present = false;
    uint64_t seq = 0;
    if (!kql::parseUnsigned(attribute(event, "Sequence", &present), seq) || !present || seq > UINT32_MAX)
        return false;
    entry.seqNumber(static_cast<uint32_t>(seq));
    entry.agentID(namedValue(attribute(event, "AgentID"), KQLAgentOfName));
    entry.category(namedValue(attribute(event, "Category"), categoryOfName));
    entry.severity(namedValue(attribute(event, "Severity"), severityOfName));
    int64_t seconds = 0;
    if (KQLParseTimeText(attribute(event, "Timestamp"), seconds))
        entry.timestamp(static_cast<uint64_t>(seconds));
    entry.messageID(contentOf(child(event, "MessageID")));
    return true;
}

// A text element's value under its key, when it holds one.
void putText(KQLEntry_gen::AdditionalData &data, const char *key, xmlNodePtr element)
{
    const std::string text = contentOf(element);
    if (!text.empty())
        data[key] = storedForm(text);
}

void readArguments(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr list = child(event, "MessageArgs");
    if (list == nullptr)
        return;
    std::vector<std::string> arguments;
    for (xmlNodePtr node = list->children; node != nullptr; node = node->next)
        if (named(node, "Arg"))
            arguments.push_back(storedForm(contentOf(node)));
    if (!arguments.empty())
        data["MessageArguments"] = KQLArgumentsJson(arguments);
}

void readComment(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr comment = child(event, "Comment");
    if (comment == nullptr)
        return;
    const std::string time = attribute(comment, "Timestamp");
    const std::string user = storedForm(attribute(comment, "Username"));
    const std::string text = storedForm(contentOf(comment));
    if (!time.empty() || !user.empty() || !text.empty())
        data["Comment"] = KQLCommentTextsJson(time, user, text);
}

void readSource(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr source = child(event, "Source");
    if (source == nullptr)
        return;
    for (const char *key : {"Username", "IPAddress", "Component"})
        if (xmlNodePtr element = child(source, key); element != nullptr)
            data[key] = storedForm(contentOf(element));
}

// The configuration results as an element of their own, as stored.
void readConfigResults(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr results = child(event, "ConfigResults");
    if (results == nullptr)
        return;
    kql::XmlBuffer buffer(xmlBufferCreate());
    if (buffer && xmlNodeDump(buffer.get(), results->doc, results, 0, 0) >= 0)
        data["ConfigResults"] = reinterpret_cast<const char *>(xmlBufferContent(buffer.get()));
}

// The previous-sequence lines, each ended by a line feed.
void readPreviousSequence(xmlNodePtr event, KQLEntry_gen::AdditionalData &data)
{
    xmlNodePtr previous = child(event, "PreviousSequenceOfLogs");
    if (previous == nullptr)
        return;
    std::string lines;
    for (xmlNodePtr node = previous->children; node != nullptr; node = node->next)
        if (named(node, "Event"))
            lines += storedForm(contentOf(node)) + "\n";
    if (!lines.empty())
        data["PreviousSequenceOfLogs"] = lines;
}

KQLEntry_gen::AdditionalData readData(xmlNodePtr event)
{
    KQLEntry_gen::AdditionalData data;
    putText(data, "Message", child(event, "Message"));
    putText(data, "FQDD", child(event, "FQDD"));
    readArguments(event, data);
    // The writer escaped raw data itself: the parsed text is the stored one.
    if (const std::string raw = contentOf(child(event, "RawEventData")); !raw.empty())
        data["RawEventData"] = raw;
    readComment(event, data);
    readSource(event, data);
    putText(data, "JobID", child(event, "JobID"));
    readConfigResults(event, data);
    readPreviousSequence(event, data);
    return data;
}

kql::XmlDoc parseElement(const std::string &element)
{
    return kql::XmlDoc(xmlReadMemory(element.data(), static_cast<int>(element.size()), "archive.xml", "UTF-8",
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// True when the text is exactly one well-formed Event element with a
// Sequence number, which goes to seq.
bool wholeEvent(const std::string &chunk, uint32_t &seq)
{
    kql::XmlDoc doc = parseElement(chunk);
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || root->next != nullptr || root->prev != nullptr || !named(root, "Event"))
        return false;
    kql::XmlChars attribute(xmlGetProp(root, x("Sequence")));
    return attribute && kql::parseUnsigned(reinterpret_cast<const char *>(attribute.get()), seq);
}

// Cuts an archive's text, as it is decoded, into its top-level Event
// elements, each with what follows it up to the next one. Archives are
// written indented without an enclosing element, so each begins a line;
// inside an element no line can begin with markup of that form, as text is
// always escaped. What comes before the first element is left out. Only the
// element being cut is held, never the whole text.
class EventCutter {
public:
    // Takes the next decoded piece; emit(chunk) gets each chunk completed.
    template <typename Emit>
    void feed(const char *text, size_t length, Emit &emit)
    {
        pending_.append(text, length);
        if (!started_ && !findStart())
            return;
        // Each chunk is taken from the front without moving what follows;
        // the text taken goes in one erase at the end.
        size_t begin = 0;
        size_t next;
        while ((next = pending_.find(kBreak, begin)) != std::string::npos) {
            emit(pending_.substr(begin, next + 1 - begin));
            begin = next + 1;
        }
        pending_.erase(0, begin);
    }
    // The text has ended: the last chunk.
    template <typename Emit>
    void finish(Emit &emit)
    {
        if ((started_ || findStart()) && !pending_.empty())
            emit(pending_);
        pending_.clear();
    }

private:
    static constexpr const char *kStart = "<Event ";
    static constexpr const char *kBreak = "\n<Event ";

    // Drops what comes before the first element; false while it has not come.
    bool findStart()
    {
        const size_t startLength = std::strlen(kStart);
        if (atTextStart_ && pending_.size() < startLength && std::strncmp(pending_.c_str(), kStart, pending_.size()) == 0)
            return false;  // the text may still begin with an element
        if (atTextStart_ && pending_.compare(0, startLength, kStart) == 0) {
            started_ = true;
            return true;
        }
        atTextStart_ = false;
        const size_t at = pending_.find(kBreak);
        if (at == std::string::npos) {
            // Keep what may be the beginning of a break cut by the piece's end.
            const size_t keep = std::strlen(kBreak) - 1;
            if (pending_.size() > keep)
                pending_.erase(0, pending_.size() - keep);
            return false;
        }
        pending_.erase(0, at + 1);
        started_ = true;
        return true;
    }

    std::string pending_;
    bool atTextStart_ = true;
    bool started_ = false;
};

// Takes each cut chunk that is a whole element going on in order within the
// window to visit, and counts what it takes and leaves out.
class WholeEvents {
public:
    WholeEvents(const KQLSequenceWindow &window, KQLArchiveDecoding &decoding, uint32_t &last,
                const std::function<bool(const std::string &)> &visit)
        : window_(window), decoding_(decoding), last_(last), visit_(visit)
    {
        last_ = window.after;
    }
    void operator()(const std::string &chunk)
    {
        if (stopped_)
            return;
        uint32_t seq = 0;
        if (wholeEvent(chunk, seq) && seq > last_ && seq < window_.before) {
            last_ = seq;
            decoding_.kept++;
            stopped_ = !visit_(chunk);
        } else {
            decoding_.dropped++;
        }
    }
    bool stopped() const { return stopped_; }

private:
    const KQLSequenceWindow &window_;
    KQLArchiveDecoding &decoding_;
    uint32_t &last_;
    const std::function<bool(const std::string &)> &visit_;
    bool stopped_ = false;
};

struct Decoder {
    EventCutter cutter;
    WholeEvents &whole;
};

int takeDecoded(const char *text, size_t length, void *context)
{
    auto &decoder = *static_cast<Decoder *>(context);
    try {
        decoder.cutter.feed(text, length, decoder.whole);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return decoder.whole.stopped() ? 1 : 0;
}

// One archive of the history: its whole events as entries.
void readArchive(const std::vector<uint16_t> &numbers, size_t index, uint32_t &last, KQLArchiveContents &archive)
{
    std::vector<char> bytes;
    archive.number = numbers[index];
    archive.found = KQLReadArchiveFile("KQLReadArchives", archive.number, archive.path, bytes);
    if (!archive.found)
        return;
    uint32_t reached = last;
    for (const std::string &element : KQLDecodeArchive("KQLReadArchives", archive.path, bytes,
                                                       KQLArchiveWindow(numbers, index, last), reached,
                                                       archive.decoding)) {
        KQLEntry_gen entry;
        if (KQLEntryFromEventElement(element, entry))
            archive.entries.push_back(std::move(entry));
    }
    last = reached;
}

}  // namespace

bool KQLReadWholeFile(const std::string &path, std::vector<char> &out)
{
    kql::File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        KQLLOG(DLOG_PROGRESS, "Error: Opening file %s in read Mode\n", path.c_str());
        return false;
    }
    // off_t: 64 bits on every target, where a long has 32 on 32-bit ones.
    ::fseeko(file.get(), 0, SEEK_END);
    off_t size = ::ftello(file.get());
    ::fseeko(file.get(), 0, SEEK_SET);
    out.clear();
    bool ok = true;
    if (size > 0 && static_cast<uint64_t>(size) > SIZE_MAX) {
        KQLLOG(DLOG_PROGRESS, "Error: file %s too large to read (%lld bytes)\n", path.c_str(),
               static_cast<long long>(size));
        ok = false;
    } else if (size >= 1) {
        out.resize(static_cast<size_t>(size));
        ok = std::fread(out.data(), 1, out.size(), file.get()) == out.size();
        if (!ok)
            KQLLOG(DLOG_PROGRESS, "Error: Can not read file %s in read Mode\n", path.c_str());
    } else {
        KQLLOG(DLOG_PROGRESS, "Error: filesize %d \n", static_cast<int>(size));
    }
    return ok;
}

KQLSequenceWindow KQLArchiveWindow(const std::vector<uint16_t> &numbers, size_t index, uint32_t after)
{
    KQLSequenceWindow window;
    window.after = after;
    for (size_t i = index + 1; i < numbers.size(); i++)
        if (KQLArchiveFirstSequence(numbers[i], window.before))
            return window;
    if (IKQLGetStartSeqNum() != 0)
        window.before = IKQLGetStartSeqNum();
    return window;
}

bool KQLReadArchiveFile(const char *caller, uint16_t number, std::string &path, std::vector<char> &bytes)
{
    path = KQLArchivePath(number);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        KQLLOG(DLOG_ERROR, "%s: archive%u.xml.gz, which the history names, is missing; left out\n", caller,
               static_cast<unsigned>(number));
        return false;
    }
    if (!KQLReadWholeFile(path, bytes) || bytes.empty()) {
        KQLLOG(DLOG_ERROR, "%s: %s cannot be read; left out\n", caller, path.c_str());
        return false;
    }
    return true;
}

bool KQLVisitArchive(const char *caller, const std::string &path, const std::vector<char> &bytes,
                     const KQLSequenceWindow &window, uint32_t &last, KQLArchiveDecoding &decoding,
                     const std::function<bool(const std::string &)> &visit)
{
    decoding = KQLArchiveDecoding {};
    WholeEvents whole(window, decoding, last, visit);
    Decoder decoder{EventCutter{}, whole};
    decoding.status = zipinflatememorysink(bytes.data(), bytes.size(), takeDecoded, &decoder, &decoding.consumed);
    if (whole.stopped())
        return false;
    // What was decoded before a fault counts as well: a damaged stream gives
    // the events it still holds whole.
    try {
        decoder.cutter.finish(whole);
    } catch (const std::bad_alloc &) {
        decoding.status = Z_MEM_ERROR;
    }
    if (whole.stopped())
        return false;
    if (decoding.damaged() || decoding.consumed != bytes.size()) {
        if (decoding.status == 0)
            decoding.status = Z_DATA_ERROR;  // bytes after the stream
        KQLLOG(DLOG_ERROR,
               "%s: %s is damaged (zlib %d, %zu of %zu bytes decoded): %zu whole events taken, %zu pieces left "
               "out\n",
               caller, path.c_str(), static_cast<int>(decoding.status), decoding.consumed, bytes.size(),
               decoding.kept, decoding.dropped);
    }
    return true;
}

std::vector<std::string> KQLDecodeArchive(const char *caller, const std::string &path,
                                          const std::vector<char> &bytes, const KQLSequenceWindow &window,
                                          uint32_t &last, KQLArchiveDecoding &decoding)
{
    std::vector<std::string> whole;
    KQLVisitArchive(caller, path, bytes, window, last, decoding, [&whole](const std::string &element) {
        whole.push_back(element);
        return true;
    });
    return whole;
}

bool KQLEntryFromEventElement(const std::string &element, KQLEntry_gen &entry)
{
    kql::XmlDoc doc = parseElement(element);
    xmlNodePtr event = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!named(event, "Event"))
        return false;
    KQLEntry_gen read;
    if (!readHeader(event, read))
        return false;
    read.additionalData(readData(event));
    entry = std::move(read);
    return true;
}

bool KQLArchiveFolderExists()
{
    char folder[KQL_PATH_MAX];
    struct stat st {};
    return KQLResolvePath(IKQL_ARCHIVE_MNT, folder, sizeof folder) == 0 && ::stat(folder, &st) == 0 &&
           S_ISDIR(st.st_mode);
}

bool KQLReadArchives(std::vector<KQLArchiveContents> &archives)
{
    archives.clear();
    // A reader makes nothing: without the archive folder there is no
    // archive (the history's path would make the folder).
    if (!KQLArchiveFolderExists())
        return true;
    std::vector<uint16_t> numbers;
    if (!KQLArchivesForExport(-1, numbers))
        return false;
    uint32_t last = 0;
    for (size_t index = 0; index < numbers.size(); index++) {
        KQLArchiveContents archive;
        readArchive(numbers, index, last, archive);
        archives.push_back(std::move(archive));
    }
    return true;
}
