// The set of record addresses that a remapping run has rewritten: one 32-bit word per slot of an open
// table kept at most half full, so that a run over ten million records holds their addresses in tens
// of megabytes instead of a node of its own for each. Address 0 marks an empty slot: no record starts
// there, as the data file's header does.
#pragma once

#include <cstdint>
#include <vector>

class AddressSet {
  public:
    // Adds an address other than 0.
    void insert(uint32_t address) {
        if ((count_ + 1) * 2 > slots_.size()) {
            grow();
        }
        if (place(slots_, address)) {
            ++count_;
        }
    }

    bool contains(uint32_t address) const {
        if (slots_.empty()) {
            return false;
        }
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash(address) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == address) {
                return true;
            }
            if (slots_[i] == 0) {
                return false;
            }
        }
    }

    size_t size() const { return count_; }

  private:
    static size_t hash(uint32_t address) {
        return static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> 32);
    }

    // Puts the address into the first free slot of its run: true when it was not there yet.
    static bool place(std::vector<uint32_t>& slots, uint32_t address) {
        const size_t mask = slots.size() - 1;
        for (size_t i = hash(address) & mask;; i = (i + 1) & mask) {
            if (slots[i] == address) {
                return false;
            }
            if (slots[i] == 0) {
                slots[i] = address;
                return true;
            }
        }
    }

    void grow() {
        std::vector<uint32_t> larger(slots_.empty() ? 1024 : slots_.size() * 2, 0);
        for (const uint32_t address : slots_) {
            if (address != 0) {
                place(larger, address);
            }
        }
        slots_.swap(larger);
    }

    std::vector<uint32_t> slots_;
    size_t count_ = 0;
};
