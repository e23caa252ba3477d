/*
 * Makes a unique directory with mkdtemp, hands out paths inside it, and on destruction first makes
 * every real subdirectory owner-accessible so that remove_all can delete what tests left
 * read-only. Widen decodes UTF-8 by hand into a wide string, one wchar_t per code point.
 */
#include "testsupport/TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace QuorvTest {

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(const std::string& parent) {
    // mkdtemp replaces the six trailing Xs in place, so the pattern is copied into a writable
    // buffer that ends in NUL.
    const std::string pattern = parent + "/quorv-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks to directories are skipped, since permissions follows links and would otherwise
        // change a directory outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    // Every error is collected in `ignored`, so the destructor never throws; whatever cannot be
    // removed stays behind.
    std::filesystem::remove_all(root, ignored);
}

std::string TempDir::Path(const std::string& name) const { return name.empty() ? root : root + "/" + name; }

std::wstring TempDir::WPath(const std::string& name) const { return Widen(Path(name)); }

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.good()) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring Widen(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    // Test paths are ASCII or UTF-8; decode UTF-8 so non-ASCII test names work too.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the count of continuation bytes and its own payload bits: 0xC3 gives
        // one extra byte and 3, then 0xA9 adds 0x29, so (3 << 6) | 0x29 = 0xE9.
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        wchar_t code = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        // A sequence cut off by the end of `text` keeps only the bits read so far, and `i` still
        // steps past the end, which ends the loop.
        for (int k = 1; k <= extra && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        wide.push_back(code);
        i += extra + 1;
    }
    return wide;
}

}  // namespace QuorvTest
