// Cursors: a place in the log that a poller keeps and goes on from
// (--show-cursor, --after-cursor, --cursor-file), valid across a clear.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

// The cursor of an event: "e=COUNTER;s=SEQ;t=TIME;m=MSGID" (no e= for an
// event without a counter).
Cursor cursorOf(const Properties &props);
std::string cursorText(const Cursor &cursor);

// A cursor from its text; none for a text that is no cursor.
std::optional<Cursor> parseCursor(const std::string &text);

// Which events lie after a cursor, in a given set of events.
class AfterCursor {
public:
    AfterCursor(const Cursor &cursor, const Events &events);

    bool after(const Properties &props) const;

private:
    Cursor cursor_;
    // The events still hold the cursor's log: its event, or one counted at
    // or before it. Otherwise the log was cleared since, and every event
    // without a counter is new.
    bool sameLog_ = false;
};

// The cursor a cursor file holds; none when the file is missing or empty.
// False (the problem set) when it holds something else or cannot be read.
bool readCursorFile(const std::string &path, std::optional<std::string> &text, std::string &problem);

// Replaces the cursor file's contents as a whole; false (reported) when it
// cannot be written.
bool writeCursorFile(const std::string &path, const Cursor &cursor);

}  // namespace kqllog
