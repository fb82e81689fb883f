#include "irq_sysd_core_fixture.h"

#include <vector>

#include "kel_irq_sysd.h"
#include "msq_release.h"

namespace {

// Taken before main(): the source table is constant-initialised, so this copy
// holds no descriptor and no thread yet.
const std::vector<kel_sys_serv_item> kLoadedTable(kel_sys_serv_data,
                                                  kel_sys_serv_data + kel_sys_serv_data_num);

}  // namespace

void IrqSysdCore::SetUp() {
    VBOARD_REQUIRE_SANDBOX();
    std::copy(kLoadedTable.begin(), kLoadedTable.end(), kel_sys_serv_data);
    sb_ = std::make_unique<vboard::Sandbox>();
    kel_test::msq_release_all();
}

void IrqSysdCore::TearDown() {
    if (sb_) kel_test::msq_release_all();
}
