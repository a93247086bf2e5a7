// Scoped holders for libxml2 objects: parsed documents, memory buffers and
// text writers, and a buffer with an indented writer on it.
#ifndef KQL_PLATFORM_KQLXMLHOLD_HPP
#define KQL_PLATFORM_KQLXMLHOLD_HPP

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <memory>
#include <string>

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
    std::string text()
    {
        flush();
        return std::string(reinterpret_cast<const char *>(xmlBufferContent(buffer_.get())),
                           static_cast<size_t>(xmlBufferLength(buffer_.get())));
    }

private:
    XmlBuffer buffer_;
    XmlWriter writer_;  // declared last: destroyed first
};

} // namespace kql

#endif
