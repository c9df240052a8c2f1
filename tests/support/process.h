// Running a built program as a child process in a controlled environment, for
// behaviour that ends the process (exit statuses, messages, whole answers).
#pragma once

#include <map>
#include <string>
#include <vector>

struct process_result {
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error
    int status = -1;  // exit status 0-255, or 128 + signal number when killed
    bool signalled = false;
    bool timed_out = false; // killed after options.timeout_ms without closing its output
};

struct process_options {
    std::vector<std::string> argv;               // argv[0] first; the program run is `program` or argv[0]
    std::string program;                         // path of the executable; argv[0] when empty
    std::map<std::string, std::string> env;      // the whole environment (nothing inherited)
    std::string stdin_data;                      // fed to standard input, then closed
    // When >= 0, this descriptor is the child's standard input instead of
    // stdin_data. Its file offset is shared, so after the run the caller can
    // see how far the child read (a regular file's offset).
    int stdin_fd = -1;
    std::string working_directory;               // empty: the test's own
    int timeout_ms = 60000;                      // then the child is killed
};

process_result run_process(const process_options& options);

// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes out of scope.
class temp_dir {
public:
    temp_dir();
    // Under `base` instead of the system's temporary directory.
    explicit temp_dir(const std::string& base);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file_bytes(const std::string& path, const std::string& bytes);
bool path_exists(const std::string& path);
