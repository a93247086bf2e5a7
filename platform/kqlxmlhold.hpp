// Scoped holders for libxml2 objects: parsed documents, memory buffers and
// text writers, a buffer with an indented writer on it, and an indented
// writer straight into an open file.
#ifndef KQL_PLATFORM_KQLXMLHOLD_HPP
#define KQL_PLATFORM_KQLXMLHOLD_HPP

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace kql {

struct XmlDocFree {
    void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// A string libxml2 returned (xmlNodeGetContent, xmlGetProp).
struct XmlCharsFree {
    void operator()(xmlChar *text) const { xmlFree(text); }
};
using XmlChars = std::unique_ptr<xmlChar, XmlCharsFree>;

struct XmlBufferFree {
    void operator()(xmlBufferPtr buffer) const { xmlBufferFree(buffer); }
};
using XmlBuffer = std::unique_ptr<xmlBuffer, XmlBufferFree>;

struct XmlWriterFree {
    void operator()(xmlTextWriterPtr writer) const { xmlFreeTextWriter(writer); }
};
using XmlWriter = std::unique_ptr<xmlTextWriter, XmlWriterFree>;

// An XML memory buffer with a text writer on it, indented two spaces. The
// writer goes before its buffer.
class XmlText {
public:
    XmlText() : buffer_(xmlBufferCreate())
    {
        if (buffer_)
            writer_.reset(xmlNewTextWriterMemory(buffer_.get(), 0));
        if (writer_) {
            xmlTextWriterSetIndent(writer_.get(), 1);
            xmlTextWriterSetIndentString(writer_.get(), reinterpret_cast<const xmlChar *>("  "));
        }
    }

    bool ok() const { return writer_ != nullptr; }
    xmlTextWriterPtr writer() const { return writer_.get(); }
    xmlBufferPtr buffer() const { return buffer_.get(); }
    // Flushes the writer; false when that failed.
    bool flush() { return xmlTextWriterFlush(writer_.get()) >= 0; }
    std::string text() { return std::string(view()); }
    // The text written so far, without a copy; valid until the next write.
    std::string_view view()
    {
        flush();
        return std::string_view(reinterpret_cast<const char *>(xmlBufferContent(buffer_.get())),
                                static_cast<size_t>(xmlBufferLength(buffer_.get())));
    }

private:
    XmlBuffer buffer_;
    XmlWriter writer_;  // declared last: destroyed first
};

// A text writer into an open stream, indented as XmlText is, so that a long
// document goes to its file as it is written instead of being held whole in
// memory first. The stream stays the caller's: it is not closed with the
// writer.
class XmlFileText {
public:
    explicit XmlFileText(std::FILE *file)
    {
        if (file == nullptr)
            return;
        xmlOutputBufferPtr out = xmlOutputBufferCreateFile(file, nullptr);
        if (out == nullptr)
            return;
        writer_.reset(xmlNewTextWriter(out));
        if (!writer_) {
            xmlOutputBufferClose(out);
            return;
        }
        xmlTextWriterSetIndent(writer_.get(), 1);
        xmlTextWriterSetIndentString(writer_.get(), reinterpret_cast<const xmlChar *>("  "));
    }

    bool ok() const { return writer_ != nullptr; }
    xmlTextWriterPtr writer() const { return writer_.get(); }
    // Hands what the writer holds to the stream; false when that failed.
    bool flush() { return xmlTextWriterFlush(writer_.get()) >= 0; }

private:
    XmlWriter writer_;
};

} // namespace kql

#endif
