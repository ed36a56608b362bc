// Linux stand-in for the macOS copy tool, as the launcher uses it:
//
//     ditto SRC DST
//
// copies the folder tree SRC into DST, which must not exist yet (its parent
// must). Every entry keeps its permission bits and its access and
// modification times; symbolic links are copied as links with the same text
// and never followed, except SRC itself, which may name a folder through a
// link. Regular files, folders and links only: anything else is an error.
//
// Every step works relative to an open folder, so that a link swapped in
// while copying cannot send a write outside DST. On failure the tool stops
// and leaves what it copied: the caller copies into a staging folder it
// removes itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The message of one failure; main() prints it and exits 1.
struct Failure {
    std::string text;
};

std::string reason(int errnum)
{
    std::string text = std::strerror(errnum);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

[[noreturn]] void fail(std::string_view what, const std::string& path, int errnum)
{
    throw Failure{std::string(what) + " " + path + ": " + reason(errnum)};
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string join(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// The names in the open folder `dir`, "." and ".." left out. Read in full
// before copying any of them, so that only one listing is open at a time
// however deep the tree is.
std::vector<std::string> list_folder(int dir, const std::string& path)
{
    // fdopendir takes over its descriptor: give it a fresh one.
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open folder", path, errno);
    DirHandle d(::fdopendir(fd));
    if (!d) {
        int err = errno;
        ::close(fd);
        fail("cannot read folder", path, err);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0)
                fail("cannot read folder", path, errno);
            break;
        }
        std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void write_all(int fd, const char* data, size_t size, const std::string& path)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write", path, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Copies the rest of `from` into `to`, both at their current offsets. The
// kernel copies in place where it can; read/write in large blocks otherwise.
void copy_data(int from, int to, const std::string& src_path, const std::string& dst_path)
{
    constexpr size_t block = size_t{1} << 20;
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, block, 0);
        if (n == 0)
            return;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        // Not offered between these two files: fall back to plain copying
        // from wherever the offsets now are.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EPERM || errno == ETXTBSY)
            break;
        fail("cannot copy data from", src_path, errno);
    }
    std::unique_ptr<char[]> buffer(new char[block]);
    for (;;) {
        ssize_t n = ::read(from, buffer.get(), block);
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot read", src_path, errno);
        }
        write_all(to, buffer.get(), static_cast<size_t>(n), dst_path);
    }
}

// Gives the open copy the source's permission bits and times. Called last,
// so that neither a read-only folder nor filling it spoils them.
void finish(int fd, const struct stat& st, const std::string& dst_path)
{
    if (::fchmod(fd, st.st_mode & 07777) != 0)
        fail("cannot set permissions of", dst_path, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0)
        fail("cannot set times of", dst_path, errno);
}

void copy_folder_contents(int src, int dst, const std::string& src_path,
                          const std::string& dst_path);

void copy_file(int src_dir, int dst_dir, const std::string& name, const std::string& src_path,
               const std::string& dst_path)
{
    // O_NONBLOCK: should the entry have turned into a pipe since it was
    // looked at, opening it must not hang.
    Fd from(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from.get() < 0)
        fail("cannot open", src_path, errno);
    struct stat st;
    if (::fstat(from.get(), &st) != 0)
        fail("cannot look at", src_path, errno);
    if (!S_ISREG(st.st_mode))
        throw Failure{"cannot copy " + src_path + ": it changed while being copied"};
    Fd to(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (to.get() < 0)
        fail("cannot create", dst_path, errno);
    copy_data(from.get(), to.get(), src_path, dst_path);
    finish(to.get(), st, dst_path);
    if (::close(to.release()) != 0)
        fail("cannot write", dst_path, errno);
}

void copy_link(int src_dir, int dst_dir, const std::string& name, const struct stat& st,
               const std::string& src_path, const std::string& dst_path)
{
    // st_size is the length of the text; grow the buffer should the link be
    // replaced by a longer one meanwhile.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(src_dir, name.c_str(), text.data(), text.size());
        if (n < 0)
            fail("cannot read link", src_path, errno);
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            break;
        }
        text.resize(text.size() * 2);
    }
    if (::symlinkat(text.c_str(), dst_dir, name.c_str()) != 0)
        fail("cannot create link", dst_path, errno);
    // Linux keeps no permission bits of its own on a link: only the times.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(dst_dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail("cannot set times of", dst_path, errno);
}

// Makes the folder `name` in `dst_dir`, only readable by its owner until it
// is filled, and opens it.
Fd make_folder(int dst_dir, const std::string& name, const std::string& dst_path)
{
    if (::mkdirat(dst_dir, name.c_str(), 0700) != 0)
        fail("cannot create folder", dst_path, errno);
    Fd fd(::openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        fail("cannot open folder", dst_path, errno);
    return fd;
}

void copy_folder(int src_dir, int dst_dir, const std::string& name, const std::string& src_path,
                 const std::string& dst_path)
{
    Fd from(::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0)
        fail("cannot open folder", src_path, errno);
    // Taken before listing it, which may touch its access time.
    struct stat st;
    if (::fstat(from.get(), &st) != 0)
        fail("cannot look at", src_path, errno);
    Fd to = make_folder(dst_dir, name, dst_path);
    copy_folder_contents(from.get(), to.get(), src_path, dst_path);
    finish(to.get(), st, dst_path);
}

const char* type_name(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO: return "a named pipe";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "of an unknown type";
    }
}

void copy_folder_contents(int src, int dst, const std::string& src_path,
                          const std::string& dst_path)
{
    for (const std::string& name : list_folder(src, src_path)) {
        const std::string from = join(src_path, name);
        const std::string to = join(dst_path, name);
        struct stat st;
        if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("cannot look at", from, errno);
        if (S_ISREG(st.st_mode))
            copy_file(src, dst, name, from, to);
        else if (S_ISDIR(st.st_mode))
            copy_folder(src, dst, name, from, to);
        else if (S_ISLNK(st.st_mode))
            copy_link(src, dst, name, st, from, to);
        else
            throw Failure{"cannot copy " + from + ": it is " + type_name(st.st_mode) +
                          ", not a file, folder or link"};
    }
}

// Splits DST into its parent folder and its last name, trailing slashes left
// out ("a/b/" gives "a" and "b").
std::pair<std::string, std::string> split_destination(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    return {parent, path.substr(slash + 1)};
}

void copy_tree(const std::string& src_path, const std::string& dst_path)
{
    // The top may be a link to a folder: the caller names the bundle it
    // means, wherever it lives.
    Fd src(::open(src_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (src.get() < 0)
        fail("cannot open folder", src_path, errno);
    struct stat st;
    if (::fstat(src.get(), &st) != 0)
        fail("cannot look at", src_path, errno);

    const auto [parent_path, name] = split_destination(dst_path);
    if (name.empty() || name == "." || name == ".." || name == "/")
        throw Failure{"cannot copy to " + dst_path + ": it must name a new folder"};
    Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0)
        fail("cannot open folder", parent_path, errno);
    Fd dst = make_folder(parent.get(), name, dst_path);
    copy_folder_contents(src.get(), dst.get(), src_path, dst_path);
    finish(dst.get(), st, dst_path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
        std::fputs("usage: ditto SRC DST\n", stderr);
        return 1;
    }
    try {
        copy_tree(argv[1], argv[2]);
    } catch (const Failure& f) {
        std::fprintf(stderr, "ditto: %s\n", f.text.c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fputs("ditto: out of memory\n", stderr);
        return 1;
    }
    return 0;
}
