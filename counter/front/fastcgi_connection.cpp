/*
 * Reads FastCGI records from the descriptor through the fixed buffer, where start_ and end_ bound
 * the unread bytes and content_left_ and padding_left_ count what the last header's record still
 * holds. fill and take are the byte layer; next_header skips the rest of the previous record
 * before parsing the next, and read_content and content_into draw on the current record's content.
 * next_request runs read_begin and then read_params, looping past aborted requests. The caller
 * then pulls the body through read_body and ends with finish_request, which drains the body, sends
 * the answer and clears id_. handle_other answers or skips every record that is not the open
 * request's.
 */
#include "counter/front/fastcgi_connection.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Cap on an FCGI_GET_VALUES record's content kept for parsing; content_into reads and drops
// anything beyond it.
constexpr size_t max_management_content = 4096;

struct values_reply {
    std::string pairs;
};

// Adds a pair only for the names this worker knows, ignoring the values sent, so the reply lists
// just the known names asked for; FCGI_MAX_CONNS and FCGI_MAX_REQS both get "64" from
// max_fastcgi_connections.
void answer_value(void* context, std::string_view name, std::string_view)
{
    auto* reply = static_cast<values_reply*>(context);
    static const std::string connections = std::to_string(max_fastcgi_connections);
    if (name == "FCGI_MAX_CONNS" || name == "FCGI_MAX_REQS")
        append_fastcgi_pair(&reply->pairs, name, connections);
    else if (name == "FCGI_MPXS_CONNS")
        append_fastcgi_pair(&reply->pairs, name, "0");
}

} // namespace

bool fastcgi_connection::fill()
{
    if (read_failed_)
        return false;
    // Every caller fills only once the buffer is used up, so restarting at 0 offers the whole 8
    // KiB to the read.
    if (start_ == end_) {
        start_ = 0;
        end_ = 0;
    } else if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    const ssize_t got = sys_read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
    // A closed peer (0) and a failed or timed-out read (-1) both set read_failed_, so every later
    // fill fails at once without touching the descriptor.
    if (got <= 0) {
        read_failed_ = true;
        return false;
    }
    end_ += static_cast<size_t>(got);
    return true;
}

// Waits through as many fills as needed; a null destination consumes the bytes without copying,
// which next_header uses to skip unread content and padding.
bool fastcgi_connection::take(char* destination, size_t size)
{
    while (size > 0) {
        if (start_ == end_ && !fill())
            return false;
        const size_t part = std::min(size, end_ - start_);
        if (destination != nullptr) {
            std::memcpy(destination, buffer_.data() + start_, part);
            destination += part;
        }
        start_ += part;
        size -= part;
    }
    return true;
}

bool fastcgi_connection::next_header(fastcgi_header* header)
{
    // Whatever the last record still holds is not wanted any more.
    if (!take(nullptr, content_left_ + padding_left_))
        return false;
    content_left_ = 0;
    padding_left_ = 0;
    current_is_body_ = false;
    unsigned char bytes[fastcgi_header_size];
    if (!take(reinterpret_cast<char*>(bytes), sizeof bytes))
        return false;
    *header = parse_fastcgi_header(bytes);
    // Any version but 1 sets read_failed_, so this and every later read on the connection fails
    // and the connection ends.
    if (header->version != fastcgi_version) {
        read_failed_ = true;
        return false;
    }
    content_left_ = header->content_length;
    padding_left_ = header->padding_length;
    return true;
}

// One copy bounded by the request, the record's remaining content and what is buffered, reading
// the descriptor at most once: size 8192, content_left_ 100 and 40 bytes buffered give 40.
size_t fastcgi_connection::read_content(char* destination, size_t size)
{
    if (content_left_ == 0 || size == 0)
        return 0;
    if (start_ == end_ && !fill())
        return 0;
    const size_t part = std::min({size, content_left_, end_ - start_});
    std::memcpy(destination, buffer_.data() + start_, part);
    start_ += part;
    content_left_ -= part;
    return part;
}

// Consumes all remaining content so the next header stays aligned, but appends only while under
// `limit`: limit 8, empty destination and 10 bytes of content append 8 and drop 2.
bool fastcgi_connection::content_into(std::string* destination, size_t limit)
{
    while (content_left_ > 0) {
        if (start_ == end_ && !fill())
            return false;
        const size_t part = std::min(content_left_, end_ - start_);
        const size_t room = destination->size() < limit ? limit - destination->size() : 0;
        destination->append(buffer_.data() + start_, std::min(part, room));
        start_ += part;
        content_left_ -= part;
    }
    return true;
}

// After one failed write, write_failed_ makes every later send return false without writing.
bool fastcgi_connection::send(std::string_view bytes)
{
    // Input that has ended or failed does not stop an answer going out.
    if (!write_failed_ && sys_write_full(fd_.get(), bytes.data(), bytes.size()) >= 0)
        return true;
    write_failed_ = true;
    return false;
}

bool fastcgi_connection::handle_other(const fastcgi_header& header)
{
    if (header.request_id != 0) {
        // A request while one is open, on a connection that carries one at a
        // time: refused; its further records are skipped as strays.
        if (header.type == fastcgi_begin_request && header.request_id != id_) {
            std::string reply;
            append_fastcgi_end_request(&reply, header.request_id, 0, fastcgi_cant_mpx_conn);
            return send(reply);
        }
        return true;
    }
    std::string reply;
    // A management record (request id 0): FCGI_GET_VALUES is answered from its pairs, any other
    // type with FCGI_UNKNOWN_TYPE.
    if (header.type == fastcgi_get_values) {
        std::string asked;
        if (!content_into(&asked, max_management_content))
            return false;
        values_reply values;
        (void)visit_fastcgi_pairs(asked, &values, answer_value);
        append_fastcgi_record(&reply, fastcgi_get_values_result, 0, values.pairs);
    } else {
        // The FCGI_UNKNOWN_TYPE body: the unknown type byte followed by seven zero bytes.
        const char body[8] = {static_cast<char>(header.type), 0, 0, 0, 0, 0, 0, 0};
        append_fastcgi_record(&reply, fastcgi_unknown_type, 0, std::string_view(body, sizeof body));
    }
    return send(reply);
}

fastcgi_connection::next fastcgi_connection::read_begin()
{
    // Limits the descriptor to one read while no record is under way; a header already begun in
    // the buffer is instead waited for by take.
    bool read_once = false;
    for (;;) {
        if (start_ == end_ && content_left_ == 0 && padding_left_ == 0) {
            if (read_once)
                return next::idle;
            if (!fill())
                return next::closed;
            read_once = true;
        }
        fastcgi_header header{};
        if (!next_header(&header))
            return next::closed;
        if (header.type != fastcgi_begin_request || header.request_id == 0) {
            if (!handle_other(header))
                return next::closed;
            continue;
        }
        std::string content;
        fastcgi_begin begin{};
        // The FCGI_BEGIN_REQUEST body is 8 bytes; a longer record's extra content is dropped by
        // content_into.
        if (!content_into(&content, 8) || !parse_fastcgi_begin(content, &begin))
            return next::closed;
        if (begin.role != fastcgi_responder) {
            std::string reply;
            append_fastcgi_end_request(&reply, header.request_id, 0, fastcgi_unknown_role);
            if (!send(reply) || (begin.flags & fastcgi_keep_conn) == 0)
                return next::closed;
            continue;
        }
        // From here records are sorted by id_: those of another id go to handle_other.
        id_ = header.request_id;
        keep_ = (begin.flags & fastcgi_keep_conn) != 0;
        return next::request;
    }
}

fastcgi_connection::params_outcome fastcgi_connection::read_params(fastcgi_request* request)
{
    request->params.clear();
    request->params_too_large = false;
    for (;;) {
        fastcgi_header header{};
        if (!next_header(&header))
            return params_outcome::closed;
        if (header.request_id != id_) {
            if (!handle_other(header))
                return params_outcome::closed;
            continue;
        }
        if (header.type == fastcgi_abort_request) {
            std::string reply;
            append_fastcgi_end_request(&reply, id_, 1, fastcgi_request_complete);
            id_ = 0;
            // Answers the abort with app status 1; aborted sends next_request back to read_begin,
            // but only when the reply went out and the request kept the connection.
            return send(reply) && keep_ ? params_outcome::aborted : params_outcome::closed;
        }
        if (header.type != fastcgi_params)
            continue; // FCGI_STDIN before the parameters end: skipped
        // An empty FCGI_PARAMS record ends the stream.
        if (header.content_length == 0)
            break;
        // Once over the cap the stream is freed and marked, and its later records are skipped
        // unread by next_header: 10 bytes short of 1 MiB plus a 20-byte record is too large.
        if (request->params_too_large || request->params.size() + header.content_length > max_fastcgi_params) {
            request->params_too_large = true;
            request->params.clear();
            request->params.shrink_to_fit();
            continue;
        }
        if (!content_into(&request->params, max_fastcgi_params))
            return params_outcome::closed;
    }
    request->id = id_;
    request->keep_connection = keep_;
    // Opens the body to read_body; finish_request sets it back.
    body_ended_ = false;
    return params_outcome::request;
}

fastcgi_connection::next fastcgi_connection::next_request(fastcgi_request* request)
{
    for (;;) {
        const next begun = read_begin();
        if (begun != next::request)
            return begun;
        switch (read_params(request)) {
        case params_outcome::request:
            return next::request;
        case params_outcome::closed:
            return next::closed;
        case params_outcome::aborted:
            break;
        }
    }
}

ssize_t fastcgi_connection::read_body(char* buffer, size_t size)
{
    if (body_ended_ || size == 0)
        return 0;
    // Loops until a record of the open request's FCGI_STDIN with content left; other records of
    // that request, such as FCGI_DATA, are skipped by the next header read.
    while (!current_is_body_ || content_left_ == 0) {
        fastcgi_header header{};
        if (!next_header(&header))
            return -1;
        if (header.request_id == id_ && header.type == fastcgi_stdin) {
            if (header.content_length == 0) {
                body_ended_ = true;
                return 0;
            }
            current_is_body_ = true;
        } else if (header.request_id == id_ && header.type == fastcgi_abort_request) {
            body_ended_ = true;
            return 0;
        } else if (header.request_id != id_ && !handle_other(header)) {
            return -1;
        }
    }
    const size_t got = read_content(buffer, size);
    // A 0 from read_content here means fill failed, since content remains, so it is reported as
    // -1.
    return got == 0 ? -1 : static_cast<ssize_t>(got);
}

bool fastcgi_connection::finish_request(std::string_view out, std::string_view err, uint32_t app_status)
{
    // The body left unread is drained through an 8 KiB scrap buffer; a failed read or more than
    // max_discarded_input bytes dropped means the connection is not kept.
    bool keep = keep_;
    char scrap[8192];
    size_t dropped = 0;
    for (;;) {
        const ssize_t got = read_body(scrap, sizeof scrap);
        if (got <= 0) {
            keep = keep && got == 0;
            break;
        }
        dropped += static_cast<size_t>(got);
        if (dropped > max_discarded_input) {
            keep = false;
            break;
        }
    }
    std::string reply;
    append_fastcgi_stream(&reply, fastcgi_stdout, id_, out);
    if (!err.empty())
        append_fastcgi_stream(&reply, fastcgi_stderr, id_, err);
    append_fastcgi_end_request(&reply, id_, app_status, fastcgi_request_complete);
    // Clearing id_ makes any later records of this request strays for handle_other.
    id_ = 0;
    body_ended_ = true;
    return send(reply) && keep;
}
