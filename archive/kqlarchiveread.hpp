// Reading archives back: an archive file read and decoded, its whole Event
// elements in their place in the sequence, and each element as the entry
// it was written from. The exports take the elements; the tools show the
// entries as they show held events.
#ifndef KQL_ARCHIVE_KQLARCHIVEREAD_HPP
#define KQL_ARCHIVE_KQLARCHIVEREAD_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/datacache.hpp"

// A whole file; false (logged) when it cannot be read.
bool KQLReadWholeFile(const std::string &path, std::vector<char> &out);

// The sequence numbers an archive's events can have: above after (the last
// event before them), below before (the first of what follows them).
struct KQLSequenceWindow {
    uint32_t after = 0;
    uint32_t before = UINT32_MAX;
};

// The window of the archive numbers[index] (oldest first): after as given,
// before the first event of the next archive that can be read, else the
// first held event.
KQLSequenceWindow KQLArchiveWindow(const std::vector<uint16_t> &numbers, size_t index, uint32_t after);

// An archive file the history names, read whole; false (logged under
// caller) when it is missing or cannot be read.
bool KQLReadArchiveFile(const char *caller, uint16_t number, std::string &path, std::vector<char> &bytes);

// What decoding an archive found.
struct KQLArchiveDecoding {
    int32_t status = 0;   // zlib's, 0 when the stream ended whole
    size_t consumed = 0;  // of the file's bytes
    size_t kept = 0;      // whole events taken
    size_t dropped = 0;   // pieces left out
    bool damaged() const { return status != 0 || dropped > 0; }
};

// The whole Event elements of an archive file's bytes, in order, each with
// the white space after it. A damaged or cut archive gives the events it
// still holds whole; an element that does not go on from the one before, or
// lies outside the window, is what a damaged stream decoded from the wrong
// place and is left out too. last receives the highest sequence number kept
// (window.after when none). Damage is logged under caller.
std::vector<std::string> KQLDecodeArchive(const char *caller, const std::string &path,
                                          const std::vector<char> &bytes, const KQLSequenceWindow &window,
                                          uint32_t &last, KQLArchiveDecoding &decoding);
// The same, each element handed to visit as soon as it is decoded, so that
// the archive's text is never held whole: only the element being read is.
// visit returns false to stop; the result is then false.
bool KQLVisitArchive(const char *caller, const std::string &path, const std::vector<char> &bytes,
                     const KQLSequenceWindow &window, uint32_t &last, KQLArchiveDecoding &decoding,
                     const std::function<bool(const std::string &)> &visit);

// The entry that one Event element was written from: the header from its
// attributes and MessageID, the AdditionalData keys from its children, each
// text in the form the store keeps it (escaped as the record builder
// escapes). What the element cannot carry stays unset: Size, TlvCount, the
// EvtSeqNum key, and the agent of a name that several agents share (the
// first of them is taken). False when the text is no Event element or has
// no Sequence.
bool KQLEntryFromEventElement(const std::string &element, KQLEntry_gen &entry);

// Whether the data root has an archive folder; readers that make nothing
// ask first, as the history's path is made when it is resolved.
bool KQLArchiveFolderExists();

// One archive as read: its number, its events, and what was wrong with it.
struct KQLArchiveContents {
    uint16_t number = 0;
    std::string path;
    bool found = false;  // the file exists and could be read
    KQLArchiveDecoding decoding;
    std::vector<KQLEntry_gen> entries;
};

// Every archive the history names, oldest first, each event once in its
// place in the sequence. False when the history cannot be read; a missing
// or damaged archive is reported in its contents.
bool KQLReadArchives(std::vector<KQLArchiveContents> &archives);

#endif
