// The control linked into the test: drawing on the recording device context, the
// message map, scripting safety and the thread's error object.
#include <gtest/gtest.h>

#include "control/control_test_support.h"
#include "control/quillbox.h"
#include "control/velmora_module.h"
#include "platform/com/recording_dc.h"

namespace velmora::control::testing {
namespace {

// Creates the control directly through CQuillbox::CreateInstance, not through a class factory; a
// failure is recorded with EXPECT rather than stopping the test, so q can then be null.
struct control_object {
    com::com_ptr<IQuillbox> q;
    control_object() {
        EXPECT_EQ(CQuillbox::CreateInstance(nullptr, IID_IQuillbox, q.out_void()), 0);
    }
    template <typename I>
    com::com_ptr<I> as(REFIID iid) {
        com::com_ptr<I> p;
        EXPECT_EQ(q->QueryInterface(iid, p.out_void()), 0);
        return p;
    }
};

// Each case draws the control into 200 by 100 through IViewObjectEx::Draw and compares the whole
// GDI journal: a region that was not created is neither selected nor deleted, and a region that
// was not selected is not deselected but is still deleted.
TEST(QuillboxWindow, DrawsFrameAndNameFor200By100) {
    struct {
        const char* name;
        bool fail_create, fail_select;
        std::vector<std::string> calls;
    } cases[] = {
        {"regions work",
         false,
         false,
         {"SaveDC()", "CreateRectRgn(0, 0, 200, 100) = rgn1", "SelectClipRgn(rgn1) = 2",
          "Rectangle(0, 0, 200, 100)", "SetTextAlign(30)", "TextOutW(100, 50, \"Quillbox\", 8)",
          "SelectClipRgn(null) = 2", "DeleteObject(rgn1)", "RestoreDC(1)"}},
        {"region not created",
         true,
         false,
         {"SaveDC()", "CreateRectRgn(0, 0, 200, 100) = null", "Rectangle(0, 0, 200, 100)",
          "SetTextAlign(30)", "TextOutW(100, 50, \"Quillbox\", 8)", "RestoreDC(1)"}},
        {"region not selected",
         false,
         true,
         {"SaveDC()", "CreateRectRgn(0, 0, 200, 100) = rgn1", "SelectClipRgn(rgn1) = 0",
          "Rectangle(0, 0, 200, 100)", "SetTextAlign(30)", "TextOutW(100, 50, \"Quillbox\", 8)",
          "DeleteObject(rgn1)", "RestoreDC(1)"}},
    };
    control_object control;
    auto view = control.as<IViewObjectEx>(IID_IViewObjectEx);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& journal = com::thread_gdi_journal();
        // The journal belongs to the thread, so it is cleared before each case to drop the
        // previous calls and failure switches.
        journal = {};
        journal.fail_create_rect_rgn = c.fail_create;
        journal.fail_select_clip_rgn = c.fail_select;
        HDC dc = com::create_recording_dc();
        RECTL bounds{0, 0, 200, 100};
        // Counting live regions before and after shows the region is freed on every path, the
        // failed selection included.
        int regions_before = com::live_regions();
        EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr,
                             nullptr, 0),
                  0);
        EXPECT_EQ(journal.calls, c.calls);
        EXPECT_EQ(com::live_regions(), regions_before) << "no region leaks";
        com::delete_recording_dc(dc);
        // The next run numbers its regions from 1 again.
        journal = {};
    }
    // Integer division for the centre of an odd rectangle.
    com::thread_gdi_journal() = {};
    HDC dc = com::create_recording_dc();
    // The centre is (3+10)/2 = 6 and (5+8)/2 = 6, with the remainders dropped.
    RECTL odd{3, 5, 10, 8};
    ATL_DRAWINFO di{};
    di.hdcDraw = dc;
    di.prcBounds = &odd;
    // The cast holds only because q was made by CQuillbox::CreateInstance; OnDraw is called
    // directly here, and the expected journal then has TextOutW at index 4.
    auto* self = static_cast<CQuillbox*>(control.q.get());
    EXPECT_EQ(self->OnDraw(di), 0);
    EXPECT_EQ(com::thread_gdi_journal().calls.at(4), "TextOutW(6, 6, \"Quillbox\", 8)");
    com::delete_recording_dc(dc);
    com::thread_gdi_journal() = {};
}

TEST(QuillboxWindow, TraitsAndMessageMap) {
    EXPECT_EQ(CQuillbox::window_style, 0x56000000u);
    EXPECT_EQ(CQuillbox::window_ex_style, 0u);
    std::u16string name = CQuillbox::window_class_name();
    EXPECT_EQ(name.substr(0, 4), u"ATL:");
    // The name is the four characters of the prefix and sixteen more, 20 in all.
    EXPECT_EQ(name.size(), 4u + 16u);

    control_object control;
    auto* self = static_cast<CQuillbox*>(control.q.get());
    // Map 0 handles paint and the three reflected messages; focus, focus loss, mouse activation,
    // an unreflected command, a reflected code with no handler and any other map id all pass
    // through.
    struct {
        const char* name;
        UINT message;
        DWORD map_id;
        BOOL handled;
    } cases[] = {
        {"paint is the framework's", WM_PAINT, 0, TRUE},
        {"focus passes on", WM_SETFOCUS, 0, FALSE},
        {"focus loss passes on", WM_KILLFOCUS, 0, FALSE},
        {"mouse activation passes on", WM_MOUSEACTIVATE, 0, FALSE},
        {"reflected command", OCM__BASE + 0x0111, 0, TRUE},
        {"reflected notify", OCM__BASE + 0x004E, 0, TRUE},
        {"reflected static colour", OCM__BASE + 0x0138, 0, TRUE},
        {"plain command", 0x0111, 0, FALSE},
        {"reflected range, no reflected message", OCM__BASE + 0x0001, 0, FALSE},
        {"another map", WM_PAINT, 1, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with a nonzero value so a handled message is seen to write 0.
        LRESULT result = 12345;
        EXPECT_EQ(self->ProcessWindowMessage(nullptr, c.message, 0, 0, result, c.map_id),
                  c.handled);
        if (c.handled) {
            EXPECT_EQ(result, 0);
        }
    }
    auto windowless = control.as<IOleInPlaceObjectWindowless>(IID_IOleInPlaceObjectWindowless);
    LRESULT result = 1;
    // Through the windowless interface the same map answers S_OK for a handled message and S_FALSE
    // for one passed on.
    EXPECT_EQ(windowless->OnWindowMessage(OCM__BASE + 0x0111, 0, 0, &result), 0);
    EXPECT_EQ(static_cast<uint32_t>(windowless->OnWindowMessage(WM_SETFOCUS, 0, 0, &result)),
              S_FALSE);

    auto object = control.as<IOleObject>(IID_IOleObject);
    SIZEL extent{};
    EXPECT_EQ(object->GetExtent(DVASPECT_CONTENT, &extent), 0);
    EXPECT_EQ(extent.cx, 5080);
    EXPECT_EQ(extent.cy, 5080);
    DWORD misc = 0;
    EXPECT_EQ(object->GetMiscStatus(DVASPECT_CONTENT, &misc), 0);
    // The same value UpdateRegistry writes as OLEMISC in the class key.
    EXPECT_EQ(misc, 0x20591u);
}

TEST(QuillboxWindow, ObjectSafety) {
    control_object control;
    auto safety = control.as<IObjectSafety>(IID_IObjectSafety);
    // Both outputs are seeded with 9 so the call is seen to overwrite them.
    DWORD supported = 9, enabled = 9;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), 0);
    EXPECT_EQ(supported, 1u);
    EXPECT_EQ(enabled, 0u) << "no option is on when the object is created";

    // Steps run in order on one object, each seeing the options the previous one left: only option
    // 1 is supported, so a set that asks for bit 2 fails and leaves the enabled bits as they were,
    // while a zero mask changes nothing.
    struct {
        const char* name;
        const IID* iid;
        DWORD mask, set;
        uint32_t hr;
        DWORD supported_after, enabled_after;
    } steps[] = {
        {"safe for untrusted callers", &IID_IDispatch, 1, 1, S_OK, 1, 1},
        {"untrusted data is refused", &IID_IDispatch, 3, 3, E_FAIL, 1, 1},
        {"data alone is refused", &IID_IDispatch, 2, 2, E_FAIL, 1, 1},
        {"bits outside the mask stay", &IID_IDispatch, 0, 0, S_OK, 1, 1},
        {"cleared through the mask", &IID_IQuillbox, 1, 0, S_OK, 1, 0},
        {"persistence is not offered", &IID_IPersistPropertyBag, 1, 1, E_NOINTERFACE, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(static_cast<uint32_t>(safety->SetInterfaceSafetyOptions(*s.iid, s.mask, s.set)),
                  s.hr);
        HRESULT get = safety->GetInterfaceSafetyOptions(*s.iid, &supported, &enabled);
        // An interface the control does not offer fails Get as well, and both outputs read 0
        // afterwards.
        EXPECT_EQ(static_cast<uint32_t>(get),
                  *s.iid == IID_IPersistPropertyBag ? E_NOINTERFACE : S_OK);
        EXPECT_EQ(supported, s.supported_after);
        EXPECT_EQ(enabled, s.enabled_after);
    }
    // A null supported pointer answers E_POINTER.
    EXPECT_EQ(
        static_cast<uint32_t>(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled)),
        E_POINTER);
    // Options belong to one object.
    control_object other;
    // Enabling option 1 on the first object leaves the second with none.
    auto other_safety = other.as<IObjectSafety>(IID_IObjectSafety);
    ASSERT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), 0);
    EXPECT_EQ(other_safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), 0);
    EXPECT_EQ(enabled, 0u);
}

// A method that fails on its arguments clears the thread's error object: the stale one set here is
// gone afterwards.
TEST(QuillboxWindow, FailingMethodClearsErrorObjectAndNullOutput) {
    control_object control;
    SetErrorInfo(0, com::make_error_info(IID_IQuillbox, u"old", u"stale text").get());
    com::bstr_ptr empty(u"");
    com::bstr_ptr out;
    EXPECT_EQ(static_cast<uint32_t>(control.q->GetSignCertInfo(empty.get(), out.out())),
              E_INVALIDARG);
    EXPECT_EQ(out.get(), nullptr) << "no output on an argument error";
    // A non-null sentinel, so GetErrorInfo is seen to null it.
    IErrorInfo* info = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(static_cast<uint32_t>(GetErrorInfo(0, &info)), S_FALSE);
    EXPECT_EQ(info, nullptr);

    com::bstr_ptr type(u"subjectdn");
    // A valid type with a null output pointer answers E_POINTER.
    EXPECT_EQ(static_cast<uint32_t>(control.q->GetSignCertInfo(type.get(), nullptr)), E_POINTER);
    VARIANT_BOOL flag = 7;
    EXPECT_EQ(static_cast<uint32_t>(control.q->SetSM2CSPList(empty.get(), &flag)), E_INVALIDARG);
    EXPECT_EQ(flag, 7) << "the flag stays unwritten on an argument error";
}

}  // namespace
}  // namespace velmora::control::testing
