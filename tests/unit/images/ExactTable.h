// Tables for the loader tests in blocks of their exact size.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "images/Images.h"

// A table whose lines and line array are heap blocks of exactly their size, so that
// AddressSanitizer reports any read past a line's NUL or past the last line.
class ExactTable {
public:
    explicit ExactTable(const std::vector<std::string>& lines)
        : storage_(lines.size()),
          pointers_(new const char*[lines.size() == 0 ? 1 : lines.size()]),
          count_(lines.size()) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            storage_[i].reset(new char[lines[i].size() + 1]);
            std::memcpy(storage_[i].get(), lines[i].c_str(), lines[i].size() + 1);
            pointers_[i] = storage_[i].get();
        }
    }
    HexTable table() const { return {pointers_.get(), count_}; }

private:
    std::vector<std::unique_ptr<char[]>> storage_;
    std::unique_ptr<const char*[]> pointers_;
    std::size_t count_;
};
