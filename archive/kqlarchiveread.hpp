// Reading archives back: the whole Event elements of an archive file, and
// each element as the entry it was written from, so that the tools show
// archived events as they show held ones.
#ifndef KQL_ARCHIVE_KQLARCHIVEREAD_HPP
#define KQL_ARCHIVE_KQLARCHIVEREAD_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/kqlarchive.h"
#include "platform/datacache.hpp"

// The history, newest first as history.log holds it; false when history.log
// exists but cannot be read. A missing or empty file is an empty history.
bool KQLReadArchiveHistory(std::vector<ArchiveHistoryEntry> &history);

// The archive file of a number: "archive7.xml.gz".
std::string KQLArchiveFileName(uint32_t number);

// The top-level Event elements of an archive's text that are whole and
// well-formed, each with the white space that follows it. A damaged or cut
// archive gives the events it still holds whole; `dropped`, when given,
// counts the pieces left out.
std::vector<std::string> KQLWholeEventElements(const char *text, size_t length, size_t *dropped = nullptr);

// The entry that one Event element was written from: the header from its
// attributes and MessageID, the AdditionalData keys from its children, each
// text in the form the store keeps it (escaped as the record builder
// escapes). What the element cannot carry stays unset: Size, TlvCount, the
// EvtSeqNum key, and the agent of a name that several agents share (the
// first of them is taken). False when the text is no Event element or has
// no Sequence.
bool KQLEntryFromEventElement(const std::string &element, KQLEntry_gen &entry);

// One archive as read: its number, its events, and what was wrong with it.
struct KQLArchiveContents {
    uint16_t number = 0;
    std::string path;
    bool found = false;    // the file exists and could be opened
    bool damaged = false;  // its gzip stream or some of its elements were not whole
    size_t dropped = 0;    // the pieces of it left out
    std::vector<KQLEntry_gen> entries;
};

// Every archive the history names, oldest first. False when the history
// cannot be read; a missing or damaged archive is reported in its contents.
bool KQLReadArchives(std::vector<KQLArchiveContents> &archives);

#endif
