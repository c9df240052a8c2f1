// Standard output of the owner's tool: bytes gathered in a large buffer and
// handed to the system in big writes, so that an export of 10^8 lines costs
// a few hundred system calls. The bytes go out unchanged (no line-end
// translation). A failed write (a closed pipe, a full disk) is remembered
// and everything after it dropped; the command asks failed() at its end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class output_buffer {
public:
    explicit output_buffer(int fd, size_t capacity = size_t{1} << 20);
    ~output_buffer();
    output_buffer(const output_buffer&) = delete;
    output_buffer& operator=(const output_buffer&) = delete;

    void write(std::string_view text);
    // Room for at least `bytes` (at most the capacity) at the end of the
    // buffer, to be filled directly and then committed.
    char* room(size_t bytes)
    {
        if (buffer_.size() - used_ < bytes)
            (void)flush();
        return buffer_.data() + used_;
    }
    void commit(size_t bytes) { used_ += bytes; }
    // Writes out what is held; false once any write has failed.
    bool flush();
    bool failed() const { return failed_; }

private:
    int fd_;
    std::string buffer_;
    size_t used_ = 0;
    bool failed_ = false;
};
