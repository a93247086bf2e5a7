// The one reading of record items as text: text items, the comment value and
// the argument list, and the JSON forms that entries and signals carry. The
// entry conversion, the signal's item map and the XML writer all read items
// through these, so an item reads the same wherever it goes.
#ifndef KQL_RECORDS_KQLITEMTEXT_HPP
#define KQL_RECORDS_KQLITEMTEXT_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A text item: its bytes up to the first NUL, or all of them when there is none.
std::string KQLDecodeText(const uint8_t *value, size_t length);

// The parts of a comment value: the time, then the user information, then
// the comment, each text ending at its NUL. The texts are read in that order:
// bytes without a NUL after the time are the user information alone, and the
// comment is then empty.
struct KQLCommentParts {
    int64_t seconds = 0;
    std::string user;
    std::string text;
};
// False for a value too short to hold a time and two texts (below 10 bytes).
bool KQLDecodeComment(const uint8_t *value, size_t length, KQLCommentParts &out);

// The arguments of an argument list, in order. An empty argument ends the
// list; a last argument without its NUL is taken up to the end of the value.
std::vector<std::string> KQLDecodeArguments(const uint8_t *value, size_t length);

// JSON string escaping, byte by byte: \b \t \n \f \r \" \\, other bytes below
// 0x20 as \u00XX, every other byte unchanged.
std::string KQLJsonEscape(const std::string &text);
// The comment as the JSON array of its time (local time text), user and comment.
std::string KQLCommentJson(const KQLCommentParts &parts);
// The same array from the three texts.
std::string KQLCommentTextsJson(const std::string &time, const std::string &user, const std::string &text);
// The arguments as a JSON array of strings.
std::string KQLArgumentsJson(const std::vector<std::string> &arguments);

// The text forms read back. Both accept bytes that are not UTF-8 (they read
// as U+FFFD) so that a stored value never fails for its encoding alone.
// The time, user and comment texts of a comment JSON value; null gives three
// empty texts. False when the value is no such JSON; `parts` then holds what
// was taken before the fault.
bool KQLCommentTextsFromJson(const std::string &json, std::string parts[3]);
// The NUL-separated pieces of a "MessageArguments" value: the strings of a
// JSON array of strings, otherwise the value split at ';'; an empty value
// is one NUL.
std::string KQLArgumentPiecesFromValue(const std::string &value);

// A stored text as its producer meant it: the record builder replaces XML's
// five special characters by entity references before it stores a message,
// FQDD, comment or message argument; this undoes exactly that. Any other '&'
// is kept as it stands.
std::string KQLUnescapeStored(std::string_view text);

// Bytes made valid UTF-8: every byte that does not begin a well-formed
// sequence (overlong forms and surrogates included) becomes U+FFFD.
std::string KQLValidUtf8(const std::string &text);

// Where a text longer than `limit` bytes is cut so that what is kept is
// whole: the largest length up to `limit` that does not end inside a
// well-formed UTF-8 sequence. Bytes that are not UTF-8 are cut where the
// limit falls. A text within the limit keeps its length.
size_t KQLWholeTextCut(std::string_view text, size_t limit);
// The same for a stored text (see KQLUnescapeStored), which moreover does
// not end inside one of the entity references the record builder writes.
size_t KQLWholeStoredCut(std::string_view text, size_t limit);

#endif
