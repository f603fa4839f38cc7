/*
 * Reads and writes whole files as raw bytes, since binary mode keeps Windows from translating line
 * ends; a missing file reads as empty text.
 */
#include "run_program.h"

#include <fstream>
#include <sstream>

namespace portctl_test {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace portctl_test
