#include "uilibfun.h"

#include "LibBinding.h"

#include <cstdio>
#include <iterator>

PFN_UI_BeginSession UI_BeginSession = nullptr;
PFN_UI_EndSession UI_EndSession = nullptr;
PFN_UI_PIN_Show UI_PIN_Show = nullptr;
PFN_UI_PIN_GetPIN UI_PIN_GetPIN = nullptr;
PFN_UI_PIN_Retry UI_PIN_Retry = nullptr;
PFN_UI_PIN_Finish UI_PIN_Finish = nullptr;
PFN_UI_Waiting_Show UI_Waiting_Show = nullptr;
PFN_UI_Waiting_Finish UI_Waiting_Finish = nullptr;
PFN_UI_List_Show UI_List_Show = nullptr;
PFN_UI_List_GetSel UI_List_GetSel = nullptr;
PFN_UI_Set_Language UI_Set_Language = nullptr;
PFN_UI_MessageBox UI_MessageBox = nullptr;

namespace {

constexpr kq::BoundName kUiNames[] = {
    KQ_BOUND_NAME(UI_BeginSession),   KQ_BOUND_NAME(UI_EndSession),
    KQ_BOUND_NAME(UI_PIN_Show),       KQ_BOUND_NAME(UI_PIN_GetPIN),
    KQ_BOUND_NAME(UI_PIN_Retry),      KQ_BOUND_NAME(UI_PIN_Finish),
    KQ_BOUND_NAME(UI_Waiting_Show),   KQ_BOUND_NAME(UI_Waiting_Finish),
    KQ_BOUND_NAME(UI_List_Show),      KQ_BOUND_NAME(UI_List_GetSel),
    KQ_BOUND_NAME(UI_Set_Language),   KQ_BOUND_NAME(UI_MessageBox),
};

void reportMissingName(const char* name, const char* error)
{
    std::printf("load %s failed, error=%s\n", name, error);
    std::fflush(stdout);
}

kq::LibraryBinding g_uiBinding("libkquiapi.so", kUiNames, std::size(kUiNames),
                               kq::MissingName::Fails,
                               kq::BindingReports{nullptr, nullptr, reportMissingName});

} // namespace

unsigned long LoadLib_UI(long, const char* dir)
{
    return g_uiBinding.load(dir);
}

void FreeLib_UI()
{
    g_uiBinding.storeAll(nullptr);
    g_uiBinding.free();
}
