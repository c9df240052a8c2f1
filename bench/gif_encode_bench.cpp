// What encoding the badge as a GIF could cost: libgd's encoder (what every
// request pays, most of a FastCGI worker's time) against a sketch of the same
// LZW that reads the palette rows directly and takes the bytes before the
// image data (header, palette, extension, image descriptor: the same for
// every badge of one look) from a copy made once. The sketch is the
// classic compress-style LZW of GIF encoders, with the same 5003-entry hash
// and the same probing, so its codes are the same as libgd's byte for byte;
// before timing, the benchmark checks that on badges of 286 different counts
// and stops if one differs.
//
// Not used by the program: it measures what such an encoder would save.
#include "counter/badge/badge.h"
#include "counter/settings/counter_settings.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gd.h>
#include <string>
#include <string_view>

namespace {

struct sample_look {
    badge_description description{};

    sample_look()
    {
        counter_settings settings{};
        counter_settings_defaults(&settings);
        std::strcpy(settings.header, "Hits");
        std::strcpy(settings.hcolor, "000080");
        std::strcpy(settings.bocolor, "000080");
        std::strcpy(settings.cou1, "Today 86400 5 000000 800000");
        std::strcpy(settings.cou2, "\"This week\" 604800 5 000000 800000");
        std::strcpy(settings.cou3, "Total 999999999 6 000000 800000");
        settings.border_flag = 1;
        describe_badge(&settings, &description);
    }
};

gdImagePtr drawn_badge(const badge_description& description, int32_t seed)
{
    const int32_t counts[3] = {seed % 997, seed % 9973, 100'000 + seed};
    gdImagePtr image = create_badge_image();
    prepare_counter_badge(image, &description);
    draw_counter_texts(image, &description, counts);
    return image;
}

std::string libgd_gif(gdImagePtr image)
{
    int size = 0;
    void* bytes = gdImageGifPtr(image, &size);
    std::string gif(static_cast<const char*>(bytes), static_cast<size_t>(size));
    gdFree(bytes);
    return gif;
}

// Where the image data of a GIF from libgd begins: past the header, the
// global palette, the extensions and the image descriptor, at the LZW code
// size byte. 0 when the bytes are not such a GIF.
size_t image_data_offset(std::string_view gif)
{
    if (gif.size() < 13)
        return 0;
    const auto byte = [&gif](size_t at) { return static_cast<unsigned char>(gif[at]); };
    size_t at = 13;
    if ((byte(10) & 0x80) != 0)
        at += 3u << ((byte(10) & 7) + 1);
    while (at < gif.size() && byte(at) == 0x21) {
        at += 2;
        while (at < gif.size() && byte(at) != 0)
            at += byte(at) + 1u;
        ++at;
    }
    if (at + 10 >= gif.size() || byte(at) != 0x2c || (byte(at + 9) & 0x80) != 0)
        return 0;
    return at + 10;
}

// The LZW of a palette image's pixels, row after row, as GIF data sub-blocks.
class lzw_sketch {
public:
    void encode(const gdImage* image, int min_code_size, std::string* out)
    {
        out_ = out;
        init_bits_ = min_code_size + 1;
        n_bits_ = init_bits_;
        max_code_ = (1 << n_bits_) - 1;
        clear_code_ = 1 << min_code_size;
        end_code_ = clear_code_ + 1;
        free_entry_ = clear_code_ + 2;
        clearing_ = false;
        accumulator_ = 0;
        bits_ = 0;
        block_size_ = 0;
        hash_.fill(-1);
        output(clear_code_);

        int entry = image->pixels[0][0];
        bool first = true;
        for (int y = 0; y < image->sy; ++y) {
            const unsigned char* row = image->pixels[y];
            for (int x = 0; x < image->sx; ++x) {
                if (first) {
                    first = false;
                    continue;
                }
                const int c = row[x];
                const int32_t key = (c << max_bits) + entry;
                int i = (c << hash_shift) ^ entry;
                if (hash_[i] == key) {
                    entry = codes_[i];
                    continue;
                }
                if (hash_[i] >= 0) {
                    const int step = i == 0 ? 1 : hash_size - i;
                    bool found = false;
                    do {
                        i -= step;
                        if (i < 0)
                            i += hash_size;
                        if (hash_[i] == key) {
                            entry = codes_[i];
                            found = true;
                            break;
                        }
                    } while (hash_[i] > 0);
                    if (found)
                        continue;
                }
                output(entry);
                entry = c;
                if (free_entry_ < max_max_code) {
                    codes_[i] = static_cast<uint16_t>(free_entry_++);
                    hash_[i] = key;
                } else {
                    hash_.fill(-1);
                    free_entry_ = clear_code_ + 2;
                    clearing_ = true;
                    output(clear_code_);
                }
            }
        }
        output(entry);
        output(end_code_);
    }

private:
    static constexpr int max_bits = 12;
    static constexpr int max_max_code = 1 << max_bits;
    static constexpr int hash_size = 5003;
    static constexpr int hash_shift = 4; // 8 less the doublings of hash_size up to 65536

    void output(int code)
    {
        accumulator_ &= (1u << bits_) - 1;
        accumulator_ |= static_cast<uint32_t>(code) << bits_;
        bits_ += n_bits_;
        while (bits_ >= 8) {
            put(static_cast<unsigned char>(accumulator_ & 0xff));
            accumulator_ >>= 8;
            bits_ -= 8;
        }
        if (free_entry_ > max_code_ || clearing_) {
            if (clearing_) {
                n_bits_ = init_bits_;
                max_code_ = (1 << n_bits_) - 1;
                clearing_ = false;
            } else {
                ++n_bits_;
                max_code_ = n_bits_ == max_bits ? max_max_code : (1 << n_bits_) - 1;
            }
        }
        if (code == end_code_) {
            while (bits_ > 0) {
                put(static_cast<unsigned char>(accumulator_ & 0xff));
                accumulator_ >>= 8;
                bits_ = bits_ > 8 ? bits_ - 8 : 0;
            }
            flush();
        }
    }

    void put(unsigned char c)
    {
        block_[block_size_++] = c;
        if (block_size_ >= 254)
            flush();
    }

    void flush()
    {
        if (block_size_ == 0)
            return;
        out_->push_back(static_cast<char>(block_size_));
        out_->append(reinterpret_cast<const char*>(block_.data()), block_size_);
        block_size_ = 0;
    }

    std::string* out_ = nullptr;
    int init_bits_ = 0, n_bits_ = 0, max_code_ = 0, clear_code_ = 0, end_code_ = 0, free_entry_ = 0;
    bool clearing_ = false;
    uint32_t accumulator_ = 0;
    int bits_ = 0;
    std::array<unsigned char, 256> block_{};
    size_t block_size_ = 0;
    std::array<int32_t, hash_size> hash_{};
    std::array<uint16_t, hash_size> codes_{};
};

// The sketch's GIF: the bytes before the image data as libgd made them for
// this look, then the sketch's LZW, the empty block and the trailer.
void sketch_gif(lzw_sketch* lzw, std::string_view head, const gdImage* image, std::string* out)
{
    out->assign(head);
    lzw->encode(image, static_cast<unsigned char>(head.back()), out);
    out->push_back('\0');
    out->push_back(';');
}

void BM_encode_gif_libgd(benchmark::State& state)
{
    const sample_look look;
    gdImagePtr image = drawn_badge(look.description, 12345);
    for ([[maybe_unused]] auto _ : state)
        benchmark::DoNotOptimize(libgd_gif(image));
    gdImageDestroy(image);
}
BENCHMARK(BM_encode_gif_libgd)->Unit(benchmark::kMicrosecond);

void BM_encode_gif_sketch(benchmark::State& state)
{
    const sample_look look;
    lzw_sketch lzw;
    // The same bytes as libgd's, on badges of many different counts.
    std::string head;
    std::string gif;
    for (int32_t seed = 0; seed < 2000; seed += 7) {
        gdImagePtr image = drawn_badge(look.description, seed);
        const std::string reference = libgd_gif(image);
        const size_t offset = image_data_offset(reference);
        head = reference.substr(0, offset + 1);
        sketch_gif(&lzw, head, image, &gif);
        gdImageDestroy(image);
        if (offset == 0 || gif != reference) {
            (void)std::fprintf(stderr, "gif_encode_bench: the sketch's GIF differs from libgd's (seed %d)\n", seed);
            std::abort();
        }
    }
    gdImagePtr image = drawn_badge(look.description, 12345);
    for ([[maybe_unused]] auto _ : state) {
        sketch_gif(&lzw, head, image, &gif);
        benchmark::DoNotOptimize(gif.data());
    }
    gdImageDestroy(image);
}
BENCHMARK(BM_encode_gif_sketch)->Unit(benchmark::kMicrosecond);

} // namespace
