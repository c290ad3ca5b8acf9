// The parts of file handling that every platform shares.
#include <new>

#include "file_io.h"

namespace zembrel::cli {
namespace {
constexpr std::align_val_t kPageAlignment{4096};
}

std::string DisplayName(const std::string& path, bool output) {
    if (path == "-") return output ? "standard output" : "standard input";
    return "'" + path + "'";
}

PageBuffer::PageBuffer(std::size_t size)
    : m_data(static_cast<std::uint8_t*>(::operator new(size, kPageAlignment))), m_size(size) {
    std::fill_n(m_data.get(), size, std::uint8_t{0});
}

void PageBuffer::Free::operator()(std::uint8_t* p) const noexcept {
    ::operator delete(p, kPageAlignment);
}

}  // namespace zembrel::cli
