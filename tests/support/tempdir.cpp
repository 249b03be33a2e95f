/*
 * Creates a uniquely named directory under parent with mkdtemp, optionally enters it, and on
 * destruction goes back and deletes the whole tree.
 */
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <stdexcept>

TempDir::TempDir(Mode mode, const std::string& parent) {
    std::string pattern = parent + "/kv.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
    if (mode == enter) {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!previous_.empty()) {
        std::filesystem::current_path(previous_, ignored);
    }
    // The previous working directory is restored before removal, and errors go to ignored so
    // failures are not thrown from the destructor.
    std::filesystem::remove_all(path_, ignored);
}
