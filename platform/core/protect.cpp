#include "platform/core/protect.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zur {

namespace {

constexpr std::string_view kMarker = "ZPROT1:";
constexpr const char* kKeyDirectoryName = "zurplatform";
constexpr const char* kKeyFileName = "secret.key";
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

static_assert(kKeyBytes == 32 && kNonceBytes == 24, "the stored form depends on these sizes");

bool InitSodium() {
    static const bool ready = ::sodium_init() >= 0;
    return ready;
}

class CFileDescriptor {
public:
    explicit CFileDescriptor(int fd = -1) : m_fd(fd) {}
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    ~CFileDescriptor() { Close(); }

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    void Reset(int fd) {
        Close();
        m_fd = fd;
    }
    bool Close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Guarded memory that never reaches swap and is wiped when it goes.
class CSecureBuffer {
public:
    CSecureBuffer() = default;
    CSecureBuffer(const CSecureBuffer&) = delete;
    CSecureBuffer& operator=(const CSecureBuffer&) = delete;
    ~CSecureBuffer() { Free(); }

    bool Allocate(std::size_t size) {
        Free();
        // A zero-sized block still needs a valid address to decrypt into.
        m_data = static_cast<unsigned char*>(::sodium_malloc(size == 0 ? 1 : size));
        m_size = m_data ? size : 0;
        return m_data != nullptr;
    }
    unsigned char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    void Free() {
        if (m_data) {
            ::sodium_memzero(m_data, m_size == 0 ? 1 : m_size);
            ::sodium_free(m_data);
        }
        m_data = nullptr;
        m_size = 0;
    }

    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

// A temporary directory entry that goes away unless it was published.
class CTempEntry {
public:
    CTempEntry(int directory, std::string name) : m_directory(directory), m_name(std::move(name)) {}
    CTempEntry(const CTempEntry&) = delete;
    CTempEntry& operator=(const CTempEntry&) = delete;
    ~CTempEntry() {
        if (!m_name.empty())
            ::unlinkat(m_directory, m_name.c_str(), 0);
    }
    const char* Name() const { return m_name.c_str(); }
    void Forget() { m_name.clear(); }

private:
    int m_directory;
    std::string m_name;
};

bool IsAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// XDG says a relative XDG_CONFIG_HOME is to be ignored; the same goes for HOME.
bool FindConfigBase(std::string& base) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (IsAbsolute(xdg)) {
        base = xdg;
        return true;
    }
    std::string home;
    const char* envHome = std::getenv("HOME");
    if (IsAbsolute(envHome)) {
        home = envHome;
    } else {
        long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> scratch(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
        passwd entry;
        passwd* result = nullptr;
        int rc;
        while ((rc = ::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &result)) ==
                   ERANGE &&
               scratch.size() < (1u << 20))
            scratch.resize(scratch.size() * 2);
        if (rc != 0 || result == nullptr || !IsAbsolute(result->pw_dir))
            return false;
        home = result->pw_dir;
    }
    base = home + "/.config";
    return true;
}

// A directory someone else can write to lets them swap the key file.
bool IsPrivateDirectory(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 022) == 0;
}

bool OpenKeyDirectory(CFileDescriptor& directory) {
    std::string base;
    if (!FindConfigBase(base))
        return false;
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // The base may well be a link (dot files kept elsewhere); our own
    // directory below it may not.
    CFileDescriptor baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd.IsValid())
        return false;
    const bool created = ::mkdirat(baseFd.Get(), kKeyDirectoryName, 0700) == 0;
    if (!created && errno != EEXIST)
        return false;
    directory.Reset(
        ::openat(baseFd.Get(), kKeyDirectoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.IsValid())
        return false;
    // The umask may have taken more than asked for; never less than 0700 is
    // wanted, never more either.
    if (created && ::fchmod(directory.Get(), 0700) != 0)
        return false;
    return IsPrivateDirectory(directory.Get());
}

bool ReadExact(int fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteExact(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadKey(int fd, CSecureBuffer& key) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0 || info.st_size != static_cast<off_t>(kKeyBytes))
        return false;
    if (!ReadExact(fd, key.Data(), kKeyBytes))
        return false;
    unsigned char extra;
    return ::read(fd, &extra, 1) == 0;
}

enum class CreateResult { Created, AlreadyThere, Failed };

// Publishing without replacing: two processes making the key at once must not
// end up sealing under different keys.
bool PublishNoReplace(int directory, const char* from, const char* to, bool& existed) {
    existed = false;
    if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        existed = true;
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag still refuse an existing link name.
    if (::linkat(directory, from, directory, to, 0) == 0) {
        ::unlinkat(directory, from, 0);
        return true;
    }
    existed = errno == EEXIST;
    return false;
}

CreateResult CreateKey(int directory, CSecureBuffer& key) {
    ::randombytes_buf(key.Data(), kKeyBytes);
    unsigned char tag[8];
    ::randombytes_buf(tag, sizeof tag);
    char hex[sizeof tag * 2 + 1];
    ::sodium_bin2hex(hex, sizeof hex, tag, sizeof tag);
    CTempEntry temp(directory, std::string(".") + kKeyFileName + "." + hex);
    CFileDescriptor fd(::openat(directory, temp.Name(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsValid()) {
        temp.Forget(); // not ours: O_EXCL refused it
        return CreateResult::Failed;
    }
    if (::fchmod(fd.Get(), 0600) != 0 || !WriteExact(fd.Get(), key.Data(), kKeyBytes) ||
        ::fsync(fd.Get()) != 0 || !fd.Close())
        return CreateResult::Failed;
    bool existed = false;
    if (!PublishNoReplace(directory, temp.Name(), kKeyFileName, existed))
        return existed ? CreateResult::AlreadyThere : CreateResult::Failed;
    temp.Forget();
    ::fsync(directory);
    return CreateResult::Created;
}

// The key of the user; made when there is none, but a key file that is there
// and not fit for use is left alone, since secrets may be sealed under it.
bool LoadKey(CSecureBuffer& key) {
    if (!key.Allocate(kKeyBytes))
        return false;
    CFileDescriptor directory;
    if (!OpenKeyDirectory(directory))
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        CFileDescriptor fd(::openat(directory.Get(), kKeyFileName,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.IsValid())
            return ReadKey(fd.Get(), key);
        if (errno != ENOENT)
            return false;
        switch (CreateKey(directory.Get(), key)) {
        case CreateResult::Created:
            return true;
        case CreateResult::AlreadyThere:
            continue; // someone else made it meanwhile: use theirs
        case CreateResult::Failed:
            return false;
        }
    }
    return false;
}

bool ProtectImpl(const std::string& clear, std::string& stored) {
    if (!InitSodium() || clear.size() > crypto_secretbox_MESSAGEBYTES_MAX - kNonceBytes)
        return false;
    CSecureBuffer key;
    if (!LoadKey(key))
        return false;
    std::vector<unsigned char> payload(kNonceBytes + kMacBytes + clear.size());
    ::randombytes_buf(payload.data(), kNonceBytes);
    if (::crypto_secretbox_easy(payload.data() + kNonceBytes,
                                reinterpret_cast<const unsigned char*>(clear.data()), clear.size(),
                                payload.data(), key.Data()) != 0)
        return false;
    std::vector<char> text(sodium_base64_ENCODED_LEN(payload.size(), kBase64Variant));
    ::sodium_bin2base64(text.data(), text.size(), payload.data(), payload.size(), kBase64Variant);
    std::string result(kMarker);
    result.append(text.data());
    stored.swap(result);
    return true;
}

bool OpenSealed(const std::string& stored, CSecureBuffer& plain) {
    if (!InitSodium())
        return false;
    const char* text = stored.data() + kMarker.size();
    const std::size_t textLength = stored.size() - kMarker.size();
    // The decoder maps some bytes outside the alphabet onto letters of it, so
    // a changed text could open; only the alphabet itself is accepted.
    for (std::size_t i = 0; i < textLength; ++i) {
        const char ch = text[i];
        const bool inAlphabet = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                                (ch >= '0' && ch <= '9') || ch == '+' || ch == '/' || ch == '=';
        if (!inAlphabet)
            return false;
    }
    std::vector<unsigned char> payload(textLength / 4 * 3 + 3);
    std::size_t payloadLength = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(payload.data(), payload.size(), text, textLength, nullptr,
                            &payloadLength, &end, kBase64Variant) != 0 ||
        end != text + textLength || payloadLength < kNonceBytes + kMacBytes)
        return false;
    CSecureBuffer key;
    if (!LoadKey(key) || !plain.Allocate(payloadLength - kNonceBytes - kMacBytes))
        return false;
    return ::crypto_secretbox_open_easy(plain.Data(), payload.data() + kNonceBytes,
                                        payloadLength - kNonceBytes, payload.data(),
                                        key.Data()) == 0;
}

} // namespace

bool ProtectSecret(const std::string& clear, std::string& stored) {
    try {
        return ProtectImpl(clear, stored);
    } catch (...) {
        return false;
    }
}

bool IsProtectedSecret(const std::string& stored) {
    return stored.starts_with(kMarker);
}

UnprotectStatus UnprotectSecret(const std::string& stored, std::string& clear) {
    try {
        if (!IsProtectedSecret(stored)) {
            clear = stored;
            return UnprotectStatus::NotProtected;
        }
        // stored may be the very object clear names, so it is read in full
        // before clear is touched.
        CSecureBuffer plain;
        if (OpenSealed(stored, plain)) {
            clear.assign(reinterpret_cast<const char*>(plain.Data()), plain.Size());
            return UnprotectStatus::Opened;
        }
    } catch (...) {
    }
    clear.clear();
    return UnprotectStatus::Failed;
}

} // namespace zur
