/*
 * Reads and writes the FastCGI byte format with no state of its own: `parse_fastcgi_header`,
 * `parse_fastcgi_begin` and `visit_fastcgi_pairs` decode what a peer sends, and the `append_`
 * functions build an answer by appending to one caller-owned string. `append_fastcgi_stream` and
 * `append_fastcgi_end_request` are built on `append_fastcgi_record`, which writes the 8-byte
 * header and the content.
 */
#include "counter/front/fastcgi_records.h"

namespace {

// A pair's length: one byte below 128, else four with the top bit set.
// Returns false when the stream ends inside it.
bool take_length(std::string_view* stream, size_t* length)
{
    if (stream->empty())
        return false;
    const auto first = static_cast<unsigned char>((*stream)[0]);
    // Top bit clear means a one-byte length: 0x05 gives 5.
    if ((first & 0x80) == 0) {
        *length = first;
        stream->remove_prefix(1);
        return true;
    }
    // The four-byte form must be present in full, or the stream is reported as cut short.
    if (stream->size() < 4)
        return false;
    const auto byte = [stream](size_t at) { return static_cast<size_t>(static_cast<unsigned char>((*stream)[at])); };
    *length = (static_cast<size_t>(first & 0x7f) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    stream->remove_prefix(4);
    return true;
}

void append_length(std::string* out, size_t length)
{
    if (length < 0x80) {
        out->push_back(static_cast<char>(length));
        return;
    }
    out->push_back(static_cast<char>(((length >> 24) & 0x7f) | 0x80));
    out->push_back(static_cast<char>((length >> 16) & 0xff));
    out->push_back(static_cast<char>((length >> 8) & 0xff));
    out->push_back(static_cast<char>(length & 0xff));
}

} // namespace

fastcgi_header parse_fastcgi_header(const unsigned char* bytes)
{
    fastcgi_header header{};
    header.version = bytes[0];
    header.type = bytes[1];
    // Request id and content length are big-endian; byte 7 is reserved and not read.
    header.request_id = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
    header.content_length = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    header.padding_length = bytes[6];
    return header;
}

bool parse_fastcgi_begin(std::string_view content, fastcgi_begin* begin)
{
    if (content.size() < 8)
        return false;
    // Role is big-endian in bytes 0 and 1, flags in byte 2; the five reserved bytes are only
    // required to be present.
    begin->role = static_cast<uint16_t>((static_cast<unsigned char>(content[0]) << 8) |
                                        static_cast<unsigned char>(content[1]));
    begin->flags = static_cast<uint8_t>(content[2]);
    return true;
}

bool visit_fastcgi_pairs(std::string_view stream, void* context,
                         void (*visit)(void* context, std::string_view name, std::string_view value))
{
    while (!stream.empty()) {
        size_t name_length = 0;
        size_t value_length = 0;
        if (!take_length(&stream, &name_length) || !take_length(&stream, &value_length))
            return false;
        // Compared against what is left rather than summed, so that two huge lengths cannot wrap
        // past the end of the stream.
        if (name_length > stream.size() || value_length > stream.size() - name_length)
            return false;
        visit(context, stream.substr(0, name_length), stream.substr(name_length, value_length));
        // Each visited name and value is a view into the caller's stream, valid only as long as
        // that stream is.
        stream.remove_prefix(name_length + value_length);
    }
    return true;
}

void append_fastcgi_pair(std::string* out, std::string_view name, std::string_view value)
{
    append_length(out, name.size());
    append_length(out, value.size());
    out->append(name);
    out->append(value);
}

void append_fastcgi_record(std::string* out, uint8_t type, uint16_t request_id, std::string_view content)
{
    // Padding length and the reserved byte stay zero, so every record written is the header plus
    // its content.
    const unsigned char header[fastcgi_header_size] = {
        fastcgi_version,
        type,
        static_cast<unsigned char>(request_id >> 8),
        static_cast<unsigned char>(request_id & 0xff),
        static_cast<unsigned char>(content.size() >> 8),
        static_cast<unsigned char>(content.size() & 0xff),
        0,
        0,
    };
    out->append(reinterpret_cast<const char*>(header), sizeof header);
    out->append(content);
}

void append_fastcgi_stream(std::string* out, uint8_t type, uint16_t request_id, std::string_view bytes)
{
    while (!bytes.empty()) {
        // 70000 bytes become one record of 65535 and one of 4465, then the empty record.
        const size_t part = bytes.size() < fastcgi_max_content ? bytes.size() : fastcgi_max_content;
        append_fastcgi_record(out, type, request_id, bytes.substr(0, part));
        bytes.remove_prefix(part);
    }
    // Written even when `bytes` is empty, so an empty output is still one closed stream.
    append_fastcgi_record(out, type, request_id, {});
}

void append_fastcgi_end_request(std::string* out, uint16_t request_id, uint32_t app_status, uint8_t protocol_status)
{
    // Application status is big-endian, followed by the protocol status and three reserved zero
    // bytes.
    const char body[8] = {
        static_cast<char>(app_status >> 24),
        static_cast<char>((app_status >> 16) & 0xff),
        static_cast<char>((app_status >> 8) & 0xff),
        static_cast<char>(app_status & 0xff),
        static_cast<char>(protocol_status),
        0,
        0,
        0,
    };
    append_fastcgi_record(out, fastcgi_end_request, request_id, std::string_view(body, sizeof body));
}
