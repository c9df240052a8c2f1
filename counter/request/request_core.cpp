#include "counter/request/request_core.h"

#include "cgi/entry_list.h"
#include "cgi/url_encoded.h"
#include "counter/badge/badge.h"
#include "counter/request/page_paths.h"
#include "counter/settings/site_settings.h"
#include "counter/store/hit_store.h"
#include "util/text_cut.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* counter_badge_header = "Content-type: image/gif\n\n";
constexpr const char* error_badge_header = "Content-type: image/gif\r\n\r\n";
constexpr const char* plain_text_header = "Content-type: text/plain\r\n\r\n";

// What a request asks for: the badge, or (HEAD) only the header that the
// badge's answer would begin with, for link checkers and monitors. A HEAD
// request logs no hit.
enum class wanted_answer { whole, header_only };

badge_answer plain_text_error(wanted_answer wanted)
{
    badge_answer answer;
    answer.out = plain_text_header;
    if (wanted == wanted_answer::whole)
        answer.out += " pembrix error";
    answer.status = 255;
    return answer;
}

badge_answer error_badge(wanted_answer wanted)
{
    badge_answer answer;
    answer.status = 1;
    std::string out = error_badge_header;
    if (wanted == wanted_answer::whole && render_error_badge(&out) != 0)
        return answer; // no image: nothing at all rather than a header alone
    answer.out = std::move(out);
    return answer;
}

// A read-only badge (?mypage&view) shows the page's counts without logging a
// hit. The second field of the form input names it: the entry list's second
// entry, or, for a query (where the decoder stops after a first field without
// a value, as "mypage" is), the query's second field decoded as the decoder
// decodes names.
constexpr std::string_view view_field = "view";

bool second_field_is_view(const entry_list* entries, const char* query)
{
    if (entries->head != nullptr && entries->head->next != nullptr && entries->head->next->name == view_field)
        return true;
    if (query == nullptr)
        return false;
    const char* second = std::strchr(query, '&');
    if (second == nullptr)
        return false;
    ++second;
    const size_t length = std::strcspn(second, "=&");
    // Longer raw text cannot decode to "view": an escape makes three bytes one.
    if (length < view_field.size() || length > 3 * view_field.size())
        return false;
    std::string name(second, length);
    for (char& c : name) {
        if (c == '+')
            c = ' ';
    }
    percent_decode(name.data());
    return name.c_str() == view_field;
}

// The entry list of the request, released however the request ends.
class form_entries {
public:
    form_entries() { entry_list_init(&list_); }
    ~form_entries() { entry_list_clear(&list_); }
    form_entries(const form_entries&) = delete;
    form_entries& operator=(const form_entries&) = delete;
    entry_list* get() { return &list_; }

private:
    entry_list list_{};
};

} // namespace

badge_answer answer_badge_request(const badge_request& request, const request_services& services)
{
    const char* method = request.variables.request_method;
    const wanted_answer wanted =
        method != nullptr && std::strcmp(method, "HEAD") == 0 ? wanted_answer::header_only : wanted_answer::whole;

    // One time for the whole request: the hit's, and the one the settings
    // are looked at.
    const uint32_t now = services.clock();
    const main_settings* settings = services.settings->main(now);
    if (settings == nullptr)
        return plain_text_error(wanted);

    // A HEAD request names its page as the GET would.
    cgi_variables variables = request.variables;
    if (wanted == wanted_answer::header_only)
        variables.request_method = "GET";
    const form_reader_limits limits{max_request_body, "/tmp"};
    char page_id[page_id_capacity] = "";
    bool named = false;
    bool view = false;
    {
        form_entries entries;
        const form_reading reading =
            read_form(&variables, request.body, request.diagnostics, &limits, entries.get());
        if (reading.rejection != nullptr) {
            badge_answer answer;
            answer.err = reading.rejection;
            answer.status = 1;
            return answer;
        }
        if (entries.get()->head != nullptr) {
            copy_cut(page_id, entries.get()->head->name);
            named = true;
            const bool query_names_page =
                variables.request_method != nullptr && std::strcmp(variables.request_method, "GET") == 0 &&
                (variables.content_type == nullptr ||
                 std::strstr(variables.content_type, "multipart/form-data") == nullptr);
            view = second_field_is_view(entries.get(), query_names_page ? variables.query_string : nullptr);
        }
    }
    if (!named || !page_id_acceptable(page_id))
        return error_badge(wanted);
    page_paths paths{};
    if (make_page_paths(settings->texts.datpath, page_id, &paths) != 0)
        return error_badge(wanted);

    // A log path too short to derive a page settings path from is taken as a
    // log that cannot be created: no page settings and no new record.
    const bool usable_log_path = paths.page_settings[0] != '\0';
    hit_query query{};
    query.page_id = page_id;
    query.log_path = paths.hit_log;
    query.data_directory = settings->texts.datpath;
    query.store = settings->texts.store;
    query.may_create = settings->texts.new_pages_allowed != 0;
    query.action = wanted == wanted_answer::header_only ? hit_action::probe
                   : usable_log_path && !view           ? hit_action::record
                                                        : hit_action::look;
    const badge_description* badge = &settings->badge;
    if (usable_log_path && wanted == wanted_answer::whole)
        badge = services.settings->page_badge(paths.page_settings, now);
    badge_windows(badge, query.windows);
    const hit_result hits = services.store->visit(query, now);
    // Without new pages, only a page that exists gets a badge: nothing is
    // created for any other. Counts that a store out of reach cannot give
    // are not made up either.
    if (hits.missing_page || hits.unavailable)
        return error_badge(wanted);

    badge_answer answer;
    std::string out = counter_badge_header;
    if (wanted == wanted_answer::whole && render_counter_badge(badge, hits.counts, &out) != 0) {
        answer.status = 1;
        return answer;
    }
    answer.out = std::move(out);
    return answer;
}
