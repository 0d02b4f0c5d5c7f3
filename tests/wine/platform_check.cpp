// The Windows platform layer's own entries where a whole conversion cannot
// reach them: offsets and sizes past 4 GiB (a sparse file), positioned
// transfers that leave the descriptor's position, the names rule, the
// errno each refusal leaves and its text, and the arguments in UTF-8. Built
// with the MinGW-w64 compiler from this file and src/platform_win32.cpp
// alone, run under Wine by tests/wine_cases.sh in an empty directory, with
// the arguments "Фото 写真.png" and "-".
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

static int failures;

static void expect(bool holds, const char* what)
{
    if (holds) return;
    std::printf("FAIL %s (errno %d)\n", what, errno);
    failures++;
}

// A name and where its separators stand ('|' under each, '.' elsewhere), and
// whether it starts at the root.
struct name_case {
    const char* name;
    const char* separators;
    bool absolute;
};

static const name_case name_cases[] = {
    {"photo", ".....", false},
    {"dir.x\\photo", ".....|.....", false},
    {"a/b\\c", ".|.|.", false},
    {"C:photo", ".|.....", true},
    {"C:\\dir.x\\photo", ".||.....|.....", true},
    {"\\\\server\\share\\p", "||......|.....|.", true},
    {"/root", "|....", true},
    {"1:x", "...", false},
};

static void check_names()
{
    for (const name_case& c : name_cases) {
        const char* last = nullptr;
        for (size_t at = 0; c.name[at] != '\0'; at++) {
            expect(is_name_separator(c.name, at) == (c.separators[at] == '|'), c.name);
            if (c.separators[at] == '|') last = c.name + at;
        }
        expect(last_name_separator(c.name) == last, c.name);
        expect(is_absolute_name(c.name) == c.absolute, c.name);
    }
}

// Past 4 GiB, where a 32-bit offset or size would wrap.
constexpr uint64_t far = (uint64_t(5) << 30) + 3;

static void check_large_offsets()
{
    const int file = make_file(current_directory, "sparse.tmp", 0600);
    expect(file >= 0, "make_file");
    if (file < 0) return;
    const char bytes[] = "far away";
    expect(write_at(file, bytes, 8, far) == 8, "write_at past 4 GiB");
    expect(file_offset(file) == 0, "write_at leaves the position");
    file_facts facts;
    expect(facts_of_file(file, &facts) && facts.kind == file_regular && facts.size == far + 8, "size past 4 GiB");
    char back[9] = {};
    expect(read_at(file, back, 8, far) == 8 && std::memcmp(back, bytes, 8) == 0, "read_at past 4 GiB");
    expect(read_at(file, back, 8, far + 8) == 0, "read_at at the end");
    expect(file_offset(file) == 0, "read_at leaves the position");
    expect(set_file_offset(file, far + 2) && file_offset(file) == int64_t(far + 2), "file offset past 4 GiB");
    expect(cut_file(file, (uint64_t(4) << 30) + 1), "cut_file");
    expect(facts_of_name("sparse.tmp", &facts) && facts.size == (uint64_t(4) << 30) + 1, "size after the cut");
    std::FILE* stream = stream_on_file(file, "r+");
    expect(stream != nullptr, "stream_on_file");
    if (stream == nullptr) return;
    expect(seek_stream(stream, 0, SEEK_END) && stream_position(stream) == (int64_t(4) << 30 | 1), "stream past 4 GiB");
    // A byte written through the stream goes where the stream stands, after
    // a positioned read moved the handle.
    expect(read_at(file, back, 1, 0) == 1, "read_at under a stream");
    expect(std::fputc('\n', stream) == '\n' && std::fflush(stream) == 0, "fputc");
    expect(read_at(file, back, 2, (uint64_t(4) << 30) + 1) == 1 && back[0] == '\n', "binary stream, its place kept");
    std::fclose(stream);
    expect(delete_file(current_directory, "sparse.tmp"), "delete_file");
}

static void check_files()
{
    const int first = make_file(current_directory, "made.tmp", 0600);
    expect(first >= 0, "make_file");
    expect(make_file(current_directory, "made.tmp", 0600) < 0 && errno == EEXIST, "made twice: EEXIST");
    expect(write_some(first, "a\nb", 3) == 3, "write_some");
    expect(open_file(current_directory, "absent.tmp", access_read) < 0 && errno == ENOENT, "absent: ENOENT");
    // Renamed over another file, and deleted, while open: shared for
    // deletion. (A file that another handle holds open is not replaced
    // without the system's POSIX semantics of renames.)
    close_file(make_file(current_directory, "other.tmp", 0600));
    expect(rename_file(current_directory, "made.tmp", "other.tmp"), "an open file renamed over another");
    file_facts facts;
    expect(facts_of_name("other.tmp", &facts) && facts.size == 3, "the renamed file, its bytes as written");
    expect(!facts_of_name("made.tmp", &facts) && errno == ENOENT, "the old name gone");
    expect(delete_file(current_directory, "other.tmp"), "delete an open file");
    close_file(first);
    expect(!delete_file(current_directory, "other.tmp") && errno == ENOENT, "deleted twice: ENOENT");
    const int directory = hold_directory("absent");
    expect(directory < 0 && errno == ENOENT, "hold an absent directory: ENOENT");
    std::FILE* plain = open_named_stream("plain.tmp", "w");
    expect(plain != nullptr && std::fputs("x\n", plain) >= 0 && std::fclose(plain) == 0, "open_named_stream");
    expect(facts_of_name("plain.tmp", &facts) && facts.size == 2, "a named stream is binary");
    expect(hold_directory("plain.tmp") < 0 && errno == ENOTDIR, "hold a file: ENOTDIR");
    delete_file(current_directory, "plain.tmp");
    expect(std::strcmp(error_text(ENOENT), "No such file or directory") == 0, "ENOENT's text");
    // The C runtime has no text for these (and on Windows its own words
    // for ENOMEM, ENAMETOOLONG, EXDEV, EBUSY differ from Linux's).
    expect(std::strcmp(error_text(ELOOP), "Too many levels of symbolic links") == 0, "ELOOP's text");
    expect(std::strcmp(error_text(ENOTSUP), "Operation not supported") == 0, "ENOTSUP's text");
}

int main(int argc, char** argv)
{
    platform_arguments(&argc, &argv);
    expect(argc == 3 && std::strcmp(argv[1], "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE \xE5\x86\x99\xE7\x9C\x9F.png") == 0 &&
               std::strcmp(argv[2], "-") == 0 && argv[3] == nullptr,
           "the arguments in UTF-8");
    check_names();
    check_large_offsets();
    check_files();
    if (failures == 0) std::printf("platform checks passed\n");
    return failures == 0 ? 0 : 1;
}
