/*
 * Prices journalled I2C transfers in bits on the wire and sums them, over a whole journal or per
 * bus up to that bus's first diagnostics read.
 */
#include "i2c_cost.h"

#include <set>

namespace bench {

int i2c_bits(const I2cTransfer &t) {
    if (t.write) return 1 + 9 + 9 + 9 + 1;
    int n = t.len > 0 ? t.len : 1;
    return 1 + 9 + 9 + 1 + 9 + 9 * n + 1;
}

void I2cTally::add(const I2cTransfer &t) {
    transfers++;
    bytes += t.len > 0 ? t.len : 1;
    bits += i2c_bits(t);
}

I2cTally tally(const std::vector<I2cTransfer> &ts) {
    I2cTally t;
    for (const I2cTransfer &x : ts) t.add(x);
    return t;
}

std::map<int, I2cTally> inventory_by_bus(const std::vector<I2cTransfer> &ts) {
    std::map<int, I2cTally> inv;
    std::set<int> done;
    for (const I2cTransfer &t : ts) {
        if (done.count(t.bus) != 0) continue;
        if (!t.write && t.reg == kDiagFirstByte) {
            done.insert(t.bus);
            inv[t.bus];  // a bus read at once has an empty inventory
            continue;
        }
        inv[t.bus].add(t);
    }
    // A bus that never reached its diagnostics read is dropped here; erase hands back the next
    // iterator, which keeps the loop valid.
    for (auto it = inv.begin(); it != inv.end();)
        it = done.count(it->first) != 0 ? std::next(it) : inv.erase(it);
    return inv;
}

}  // namespace bench
