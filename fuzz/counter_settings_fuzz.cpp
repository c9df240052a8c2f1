// A counter definition text from the input, and the colour components of its
// colours and of the raw text.
#include "counter/settings/counter_settings.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

namespace {

void check_color(const char* color)
{
    for (int k = 1; k <= 3; ++k) {
        int component = hex_component(color, k);
        FUZZ_CHECK(component >= 0 && component <= 255);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text = zero_terminated(data, size);
    const size_t length = text.size() - 1;

    counter_definition definition{};
    std::memset(&definition, 0x5a, sizeof definition);
    parse_counter_definition(text.data(), &definition);
    FUZZ_CHECK(strnlen(definition.label, sizeof definition.label) < sizeof definition.label);
    FUZZ_CHECK(strnlen(definition.label_color, sizeof definition.label_color) < sizeof definition.label_color);
    FUZZ_CHECK(strnlen(definition.number_color, sizeof definition.number_color) < sizeof definition.number_color);
    // Each text field is a piece of the definition, so none is longer than it.
    FUZZ_CHECK(std::strlen(definition.label) <= length);
    FUZZ_CHECK(std::strlen(definition.label_color) <= length);
    FUZZ_CHECK(std::strlen(definition.number_color) <= length);

    if (length == 0)
        FUZZ_CHECK(definition.label[0] == '\0' && definition.window == 0 && definition.digit_count == 0 &&
                   definition.label_color[0] == '\0' && definition.number_color[0] == '\0');

    check_color(definition.label_color);
    check_color(definition.number_color);
    check_color(text.data());
    return 0;
}
