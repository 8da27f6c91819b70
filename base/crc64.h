// CRC-64 (Jones polynomial, reflected, initial value all ones, no final XOR): the key of
// each file list index entry, which must match bit for bit what the BBS computes.
#pragma once

#include <cstdint>
#include <string_view>

namespace virelo {

std::uint64_t Crc64Update(std::uint64_t crc, const void* data, std::uint32_t length);
// The same by the tables alone, eight bytes at a time, on any processor; and whether
// Crc64Update folds long runs with carry-less multiplication on this one. For tests.
std::uint64_t Crc64UpdateByTable(std::uint64_t crc, const void* data, std::uint32_t length);
bool Crc64Folds();
// The same folded one lane to an instruction, whether or not Crc64Update takes four at
// once on this processor (Crc64FoldsWide). For tests.
std::uint64_t Crc64UpdateBy128BitFolds(std::uint64_t crc, const void* data, std::uint32_t length);
bool Crc64FoldsWide();
std::uint64_t StringCrc64(std::string_view s);
// Entry i of the constant table, for tests.
std::uint64_t Crc64TableEntry(int i);

}  // namespace virelo
