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
        return !slots_.empty() && slots_[slotOf(slots_, address)] == address;
    }

    size_t size() const { return count_; }

  private:
    static size_t hash(uint32_t address) {
        return static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> 32);
    }

    // The slot of the address in its run, or the first free slot of the run when it is not there.
    static size_t slotOf(const std::vector<uint32_t>& slots, uint32_t address) {
        const size_t mask = slots.size() - 1;
        size_t i = hash(address) & mask;
        while (slots[i] != address && slots[i] != 0) {
            i = (i + 1) & mask;
        }
        return i;
    }

    // Puts the address into its run: true when it was not there yet.
    static bool place(std::vector<uint32_t>& slots, uint32_t address) {
        uint32_t& slot = slots[slotOf(slots, address)];
        if (slot == address) {
            return false;
        }
        slot = address;
        return true;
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
