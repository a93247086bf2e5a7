/*
 * Turns an event into a cursor, a cursor into text and back, and keeps that text in a file between
 * runs. cursorOf and cursorText make the text; parseCursor accepts it back strictly and returns
 * nothing for a malformed one. AfterCursor compares counters where both sides have one, and
 * otherwise relies on what its constructor found out about the given events. readCursorFile checks
 * the text with parseCursor but hands back the text itself, so its caller parses it again.
 */
#include "tools/kqllog/cursor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/numtext.hpp"
#include "tools/kqllog/texts.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

// The event counter the pipeline stamped into the event.
std::optional<uint32_t> counterOf(const Properties &props)
{
    uint64_t value = 0;
    const std::string text = dataValue(props, "EvtSeqNum");
    // A counter that is absent, not a number or beyond 32 bits counts as no counter, so that
    // comparisons fall back to sequence numbers instead of using a truncated value.
    if (text.empty() || !kql::parseUnsigned(text, value) || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Counters wrap at 2^32: later means less than half the range ahead.
bool counterAfter(uint32_t value, uint32_t cursor)
{
    // The unsigned difference wraps along with the counter: 2 against a cursor at 4294967295 gives
    // 3, so it is later, while the reverse gives 4294967293 and is not.
    return value != cursor && static_cast<uint32_t>(value - cursor) < 0x80000000u;
}

bool isCursorEvent(const Cursor &cursor, const Properties &props)
{
    // Sequence numbers begin again after a clear, so the number alone could name another event;
    // time and message ID must agree too.
    return numberOf(props, "SeqNumber") == cursor.seq && numberOf(props, "Timestamp") == cursor.timestamp &&
           textOf(props, "MessageID") == cursor.messageID;
}

bool plainID(const std::string &id)
{
    // A ';' or '=' would break the NAME=VALUE parts of the cursor text, and blanks or control
    // characters its single line. An empty ID passes.
    for (char c : id)
        if (c == ';' || c == '=' || static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    return true;
}

}  // namespace

Cursor cursorOf(const Properties &props)
{
    Cursor cursor;
    cursor.counter = counterOf(props);
    cursor.seq = static_cast<uint32_t>(numberOf(props, "SeqNumber"));
    cursor.timestamp = numberOf(props, "Timestamp");
    cursor.messageID = textOf(props, "MessageID");
    // An ID that cannot stand in the text is dropped; the cursor then ends in a bare "m=", which
    // parseCursor accepts.
    if (!plainID(cursor.messageID))
        cursor.messageID.clear();
    return cursor;
}

std::string cursorText(const Cursor &cursor)
{
    std::string text;
    if (cursor.counter)
        text = "e=" + std::to_string(*cursor.counter) + ";";
    return text + "s=" + std::to_string(cursor.seq) + ";t=" + std::to_string(cursor.timestamp) +
           ";m=" + cursor.messageID;
}

namespace {

// One NAME=VALUE part of a cursor into it; false for a part of no cursor.
bool takeCursorPart(const std::string &part, Cursor &cursor, std::string &seen)
{
    // Two characters are the least a part can have, as in "m="; `seen` gathers the names taken so
    // far, so that a repeated one is refused.
    if (part.size() < 2 || part[1] != '=' || seen.find(part[0]) != std::string::npos)
        return false;
    seen += part[0];
    const std::string value = part.substr(2);
    if (part[0] == 'm') {
        cursor.messageID = value;
        return plainID(value);
    }
    uint64_t n = 0;
    if (!kql::parseUnsigned(value, n))
        return false;
    // The narrowed number is stored before its range is tested, which does no harm because
    // parseCursor discards the whole cursor on false.
    switch (part[0]) {
    case 'e': cursor.counter = static_cast<uint32_t>(n); return n <= UINT32_MAX;
    case 's': cursor.seq = static_cast<uint32_t>(n); return n <= UINT32_MAX;
    case 't': cursor.timestamp = n; return true;
    default: return false;
    }
}

}  // namespace

std::optional<Cursor> parseCursor(const std::string &text)
{
    Cursor cursor;
    std::string seen;
    size_t at = 0;
    // With <= the loop also visits an empty last part, so an empty text or a trailing ';' is
    // refused by takeCursorPart rather than ignored.
    while (at <= text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos)
            end = text.size();
        if (!takeCursorPart(text.substr(at, end - at), cursor, seen))
            return std::nullopt;
        at = end + 1;
    }
    // The counter is the one optional part; "s=5;t=9;m=" is complete.
    if (seen.find('s') == std::string::npos || seen.find('t') == std::string::npos ||
        seen.find('m') == std::string::npos)
        return std::nullopt;
    return cursor;
}

AfterCursor::AfterCursor(const Cursor &cursor, const Events &events) : cursor_(cursor)
{
    // One matching event is enough. With an empty set sameLog_ stays false, and events without a
    // counter then count as new.
    for (const auto &entry : events) {
        const auto counter = counterOf(entry.second);
        if (isCursorEvent(cursor, entry.second) ||
            (cursor.counter && counter && !counterAfter(*counter, *cursor.counter))) {
            sameLog_ = true;
            return;
        }
    }
}

bool AfterCursor::after(const Properties &props) const
{
    const auto counter = counterOf(props);
    // Two counters settle the question alone, since they go on across a clear where sequence
    // numbers restart.
    if (cursor_.counter && counter)
        return counterAfter(*counter, *cursor_.counter);
    return !sameLog_ || numberOf(props, "SeqNumber") > cursor_.seq;
}

bool readCursorFile(const std::string &path, std::optional<std::string> &text, std::string &problem)
{
    text.reset();
    std::ifstream in(path);
    if (!in) {
        // A missing file means that no cursor was kept yet, which is success without a text.
        if (errno == ENOENT)
            return true;
        problem = "cannot be read: " + std::string(std::strerror(errno));
        return false;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newline that writeCursorFile adds must go first, or it would become part of the m= value
    // and plainID would refuse it.
    while (!content.empty() && (content.back() == '\n' || content.back() == ' '))
        content.pop_back();
    if (content.empty())
        return true;
    if (!parseCursor(content)) {
        problem = "holds no cursor of kqllog (e=COUNTER;s=SEQ;t=TIME;m=MSGID)";
        return false;
    }
    text = content;
    return true;
}

bool writeCursorFile(const std::string &path, const Cursor &cursor)
{
    // The text is written to a neighbouring file and renamed over the old one, so a reader finds
    // either the old cursor or the new one, not half of it.
    const std::string work = path + ".new";
    const std::string line = cursorText(cursor) + "\n";
    // O_TRUNC empties a work file left by an earlier run, and O_NOFOLLOW makes the open fail when
    // a symbolic link stands at that name.
    int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // The close stands before `ok` in the condition so that the descriptor is closed even after a
    // short write; an error from it also prevents the rename.
    ok = (fd >= 0 && ::close(fd) == 0) && ok;
    ok = ok && ::rename(work.c_str(), path.c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "kqllog: the cursor file %s cannot be written: %s\n",
                     kqltools::escaped(path).c_str(), std::strerror(errno));
        ::unlink(work.c_str());
    }
    return ok;
}

}  // namespace kqllog
