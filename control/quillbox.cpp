// CQuillbox as a COM object: identity and aggregation, dispatch through the
// registered type library, the OLE control protocol with the framework's defaults,
// drawing, the message map and scripting safety.
#include "control/quillbox.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "control/velmora_module.h"
#include "platform/com/type_library.h"
#include "platform/win/window.h"

namespace velmora::control {

namespace {

// GetMiscStatus returns this value for DVASPECT_CONTENT only.
constexpr DWORD k_misc_status = 0x20591;
// GetViewStatus combines the two flags, reporting 3.
constexpr DWORD VIEWSTATUS_OPAQUE = 1, VIEWSTATUS_SOLIDBKGND = 2;
constexpr DWORD HITRESULT_OUTSIDE = 0, HITRESULT_HIT = 3;
constexpr UINT WM_COMMAND_ = 0x0111, WM_NOTIFY_ = 0x004E, WM_PARENTNOTIFY_ = 0x0210;

// The messages a parent reflects back to a control (OCM__BASE + message) that the
// default reflection handler passes on to DefWindowProcW.
bool is_reflected(UINT message) {
    // Codes below OCM__BASE are not reflections. This check also keeps the unsigned subtraction
    // below from wrapping around.
    if (message < OCM__BASE) return false;
    switch (message - OCM__BASE) {
        case WM_COMMAND_:
        case WM_NOTIFY_:
        case WM_PARENTNOTIFY_:
        case 0x002B:
        case 0x002C:
        case 0x002D:
        case 0x002E:
        case 0x002F:
        case 0x0039:  // draw/measure/delete item, vkey/char to item, compare item
        case 0x0114:
        case 0x0115:  // scroll bars
        case 0x0132:
        case 0x0133:
        case 0x0134:
        case 0x0135:
        case 0x0136:
        case 0x0137:
        case 0x0138:  // control colours
            return true;
        default:
            return false;
    }
}

// The right and bottom edges are exclusive. Example: for left 0 and right 10, x = 10 lies outside.
bool point_in(const RECT* r, POINT p) {
    return p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}

}  // namespace

std::u16string CQuillbox::window_class_name() {
    static const int class_info = 0;  // stands for the window class information record
    char buf[32];
    // The name is "ATL:" followed by the static's address as 16 upper-case hex digits. It stays
    // fixed while the library is loaded.
    std::snprintf(buf, sizeof buf, "ATL:%016" PRIXPTR, reinterpret_cast<uintptr_t>(&class_info));
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

// When not aggregated, the object is its own controlling unknown through inner_. When aggregated,
// every delegating IUnknown call goes to outer. The module lock taken here is released in the
// destructor.
CQuillbox::CQuillbox(IUnknown* outer) : controlling_(outer ? outer : &inner_) {
    inner_.self = this;
    module().Lock();
}

CQuillbox::~CQuillbox() {
    if (type_info_) type_info_->Release();
    module().Unlock();
}

// An aggregated object may be asked only for IUnknown, because the outer object must hold the
// non-delegating inner_.
HRESULT CQuillbox::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* self = new (std::nothrow) CQuillbox(outer);
    if (!self) return E_OUTOFMEMORY;
    // The temporary reference keeps the object alive during QueryInterface. The Release afterwards
    // leaves only the reference QueryInterface added. If no interface was found, the count returns
    // to where it started, and Release deletes the object when that is 0.
    self->inner_.AddRef();
    HRESULT hr = self->inner_.QueryInterface(iid, object);
    self->inner_.Release();
    return hr;
}

// --- identity ---

HRESULT CQuillbox::inner_unknown::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    CQuillbox* q = self;
    IUnknown* found = nullptr;
    // For IUnknown this returns the inner, non-delegating unknown. Every other interface's
    // IUnknown methods go through controlling_.
    if (iid == IID_IUnknown)
        found = this;
    else if (iid == IID_IQuillbox || iid == IID_IDispatch)
        found = static_cast<IQuillbox*>(q);
    else if (iid == IID_IViewObjectEx || iid == IID_IViewObject2 || iid == IID_IViewObject)
        found = static_cast<IViewObjectEx*>(q);
    else if (iid == IID_IOleInPlaceObjectWindowless || iid == IID_IOleInPlaceObject ||
             iid == IID_IOleWindow)
        found = static_cast<IOleInPlaceObjectWindowless*>(q);
    else if (iid == IID_IOleInPlaceActiveObject)
        found = static_cast<IOleInPlaceActiveObject*>(q);
    else if (iid == IID_IOleControl)
        found = static_cast<IOleControl*>(q);
    else if (iid == IID_IOleObject)
        found = static_cast<IOleObject*>(q);
    else if (iid == IID_ISupportErrorInfo)
        found = static_cast<ISupportErrorInfo*>(q);
    else if (iid == IID_IQuickActivate)
        found = static_cast<IQuickActivate*>(q);
    else if (iid == IID_IDataObject)
        found = static_cast<IDataObject*>(q);
    else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
        found = static_cast<IProvideClassInfo2*>(q);
    else if (iid == IID_IObjectSafety)
        found = static_cast<IObjectSafety*>(q);
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    // IOleWindow and IOleInPlaceObject share the windowless interface's vtable start,
    // as IViewObject and IViewObject2 share IViewObjectEx's and IProvideClassInfo
    // IProvideClassInfo2's: single inheritance keeps the pointers equal.
    *object = found;
    return S_OK;
}

// Only inner_ changes refs_. Each interface's own AddRef reaches it through controlling_ when the
// object is not aggregated.
ULONG CQuillbox::inner_unknown::AddRef() { return ++self->refs_; }

ULONG CQuillbox::inner_unknown::Release() {
    ULONG r = --self->refs_;
    // The local r is returned, not refs_, because self may already be deleted.
    if (r == 0) delete self;
    return r;
}

HRESULT CQuillbox::QueryInterface(REFIID iid, void** object) {
    return controlling_->QueryInterface(iid, object);
}
ULONG CQuillbox::AddRef() { return controlling_->AddRef(); }
ULONG CQuillbox::Release() { return controlling_->Release(); }

// --- IDispatch ---

HRESULT CQuillbox::type_info(ITypeInfo** info) {
    // The type info is loaded on first use and cached. Version 1.0 and LCID 0x409 (US English)
    // select the library entry.
    if (!type_info_) {
        // Scripting needs the registered type library, as on the platform.
        velmora::com::com_ptr<ITypeLib> library;
        HRESULT hr = LoadRegTypeLib(LIBID_VelmoraLib, 1, 0, 0x409, library.out());
        if (FAILED(hr)) return hr;
        // type_info_ keeps the reference from GetTypeInfoOfGuid until the destructor releases it.
        hr = library->GetTypeInfoOfGuid(IID_IQuillbox, &type_info_);
        if (FAILED(hr)) return hr;
    }
    *info = type_info_;
    return S_OK;
}

HRESULT CQuillbox::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT CQuillbox::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    // GetTypeInfoCount reports 1, so 0 is the only valid index.
    if (index != 0) return DISP_E_BADINDEX;
    ITypeInfo* ti = nullptr;
    HRESULT hr = type_info(&ti);
    if (FAILED(hr)) return hr;
    ti->AddRef();
    *info = ti;
    return S_OK;
}

HRESULT CQuillbox::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    ITypeInfo* ti = nullptr;
    HRESULT hr = type_info(&ti);
    if (FAILED(hr)) return hr;
    return ti->GetIDsOfNames(names, count, ids);
}

HRESULT CQuillbox::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                          VARIANT* result, EXCEPINFO* excepinfo, UINT* arg_err) {
    // IDispatch::Invoke requires IID_NULL as its reserved riid.
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* ti = nullptr;
    HRESULT hr = type_info(&ti);
    if (FAILED(hr)) return hr;
    // ITypeInfo::Invoke calls through the vtable of the pointer it is given, so this must be the
    // IQuillbox pointer.
    return ti->Invoke(static_cast<IQuillbox*>(this), id, flags, params, result, excepinfo, arg_err);
}

// --- drawing ---

HRESULT CQuillbox::OnDraw(ATL_DRAWINFO& di) {
    const RECTL& rc = *di.prcBounds;
    HDC dc = di.hdcDraw;
    bool selected = false;
    // SelectClipRgn keeps a copy of the region, so the region can be deleted once drawing ends.
    // selected records whether clipping took effect, so it is cleared only in that case.
    HRGN region = CreateRectRgn(rc.left, rc.top, rc.right, rc.bottom);
    if (region) selected = SelectClipRgn(dc, region) != ERROR_REGION;
    Rectangle(dc, rc.left, rc.top, rc.right, rc.bottom);
    SetTextAlign(dc, TA_CENTER | TA_BASELINE);
    static constexpr char16_t name[] = u"Quillbox";
    // 8 is the character count of name, excluding the terminator. With TA_CENTER | TA_BASELINE and
    // bounds (0,0)-(100,40), the baseline centre lands at (50,20).
    TextOutW(dc, (rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2, name, 8);
    if (selected) SelectClipRgn(dc, nullptr);
    // A region that was never created is not deleted.
    if (region) DeleteObject(region);
    return S_OK;
}

HRESULT CQuillbox::Draw(DWORD aspect, LONG index, void*, DVTARGETDEVICE* device, HDC target_dc,
                        HDC draw_dc, const RECTL* bounds, const RECTL* window_bounds,
                        BOOL (*)(ULONG_PTR), ULONG_PTR) {
    if (!draw_dc || !bounds) return E_INVALIDARG;
    ATL_DRAWINFO di{};
    di.cbSize = sizeof di;
    di.dwDrawAspect = aspect;
    di.lindex = index;
    di.ptd = device;
    di.hicTargetDev = target_dc;
    di.hdcDraw = draw_dc;
    di.prcBounds = bounds;
    di.prcWBounds = window_bounds;
    // The framework keeps the caller's device-context state around the drawing.
    int saved = SaveDC(draw_dc);
    HRESULT hr = OnDraw(di);
    if (saved) RestoreDC(draw_dc, saved);
    return hr;
}

HRESULT CQuillbox::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE**) {
    return E_NOTIMPL;
}
HRESULT CQuillbox::Freeze(DWORD, LONG, void*, DWORD*) { return E_NOTIMPL; }
HRESULT CQuillbox::Unfreeze(DWORD) { return E_NOTIMPL; }
HRESULT CQuillbox::SetAdvise(DWORD, DWORD, IAdviseSink*) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CQuillbox::GetAdvise(DWORD*, DWORD*, IAdviseSink**) { return E_NOTIMPL; }

// The index and device are ignored; this uses IOleObject::GetExtent, which serves only the content
// aspect.
HRESULT CQuillbox::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, SIZEL* size) {
    return GetExtent(aspect, size);
}
HRESULT CQuillbox::GetRect(DWORD, RECTL*) { return E_NOTIMPL; }

HRESULT CQuillbox::GetViewStatus(DWORD* status) {
    if (!status) return E_POINTER;
    *status = VIEWSTATUS_SOLIDBKGND | VIEWSTATUS_OPAQUE;
    return S_OK;
}

HRESULT CQuillbox::QueryHitPoint(DWORD aspect, const RECT* bounds, POINT location, LONG,
                                 DWORD* hit) {
    if (!bounds || !hit) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    *hit = point_in(bounds, location) ? HITRESULT_HIT : HITRESULT_OUTSIDE;
    return S_OK;
}

HRESULT CQuillbox::QueryHitRect(DWORD aspect, const RECT* bounds, const RECT* location, LONG,
                                DWORD* hit) {
    if (!bounds || !location || !hit) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    // The comparisons are strict, so rectangles that only share an edge do not overlap. Example:
    // bounds 0..10 and location 10..20 give HITRESULT_OUTSIDE.
    bool overlap = location->left < bounds->right && bounds->left < location->right &&
                   location->top < bounds->bottom && bounds->top < location->bottom;
    *hit = overlap ? HITRESULT_HIT : HITRESULT_OUTSIDE;
    return S_OK;
}

HRESULT CQuillbox::GetNaturalExtent(DWORD aspect, LONG, DVTARGETDEVICE*, HDC, void*, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return E_NOTIMPL;
    *size = {5080, 5080};
    return S_OK;
}

// --- window ---

BOOL CQuillbox::ProcessWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                     LRESULT& result, DWORD map_id) {
    // Only the default message map (id 0) has entries.
    if (map_id != 0) return FALSE;
    // The framework's control handlers: painting is handled; focus changes and mouse
    // activation are noted and left to the handlers after them.
    switch (message) {
        // Painting goes through Draw, so WM_PAINT only returns 0 as handled.
        case WM_PAINT:
            result = 0;
            return TRUE;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_MOUSEACTIVATE:
            break;
        default:
            break;
    }
    // Example: OCM__BASE + WM_COMMAND reaches DefWindowProcW as plain WM_COMMAND.
    if (is_reflected(message)) {
        result = DefWindowProcW(window, message - OCM__BASE, wparam, lparam);
        return TRUE;
    }
    return FALSE;
}

HRESULT CQuillbox::GetWindow(HWND* window) {
    if (!window) return E_POINTER;
    *window = nullptr;  // windowless: the container draws through the view object
    // E_FAIL with a null window tells the container the control has no window of its own.
    return E_FAIL;
}

HRESULT CQuillbox::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }
HRESULT CQuillbox::InPlaceDeactivate() {
    // Close also clears this flag.
    in_place_active_ = false;
    return S_OK;
}
HRESULT CQuillbox::UIDeactivate() { return S_OK; }
HRESULT CQuillbox::SetObjectRects(const RECT* position, const RECT*) {
    return position ? S_OK : E_POINTER;
}
HRESULT CQuillbox::ReactivateAndUndo() { return E_NOTIMPL; }

HRESULT CQuillbox::OnWindowMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    if (!result) return E_POINTER;
    *result = 0;
    // With no window, a null handle is passed. S_FALSE tells the container the message was not
    // handled.
    return ProcessWindowMessage(nullptr, message, wparam, lparam, *result, 0) ? S_OK : S_FALSE;
}

HRESULT CQuillbox::GetDropTarget(IDropTarget** target) {
    if (!target) return E_POINTER;
    *target = nullptr;
    return E_NOTIMPL;
}

// S_FALSE means the accelerator was not used, so the container processes it further.
HRESULT CQuillbox::TranslateAccelerator(MSG*) { return S_FALSE; }
HRESULT CQuillbox::OnFrameWindowActivate(BOOL) { return S_OK; }
HRESULT CQuillbox::OnDocWindowActivate(BOOL) { return S_OK; }
HRESULT CQuillbox::ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) { return S_OK; }
HRESULT CQuillbox::EnableModeless(BOOL) { return S_OK; }

HRESULT CQuillbox::GetControlInfo(CONTROLINFO*) { return E_NOTIMPL; }
HRESULT CQuillbox::OnMnemonic(MSG*) { return E_NOTIMPL; }
HRESULT CQuillbox::OnAmbientPropertyChange(DISPID) { return S_OK; }
HRESULT CQuillbox::FreezeEvents(BOOL) { return S_OK; }

// --- IOleObject ---

HRESULT CQuillbox::SetClientSite(IOleClientSite* site) {
    // A null site clears the stored one. A non-null site is kept with the reference added here.
    if (site) site->AddRef();
    client_site_.reset(site);
    return S_OK;
}

HRESULT CQuillbox::GetClientSite(IOleClientSite** site) {
    if (!site) return E_POINTER;
    *site = client_site_.get();
    if (*site) (*site)->AddRef();
    return S_OK;
}

HRESULT CQuillbox::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }
HRESULT CQuillbox::Close(DWORD) {
    in_place_active_ = false;
    return S_OK;
}
HRESULT CQuillbox::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }
HRESULT CQuillbox::GetMoniker(DWORD, DWORD, IMoniker**) { return E_NOTIMPL; }
HRESULT CQuillbox::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }
HRESULT CQuillbox::GetClipboardData(DWORD, IDataObject**) { return E_NOTIMPL; }
// In-place activation needs the container's in-place site, which this platform's
// hosts do not offer; they draw the control through its view object.
HRESULT CQuillbox::DoVerb(LONG, MSG*, IOleClientSite*, LONG, HWND, const RECT*) {
    return E_NOTIMPL;
}
// OLE_S_USEREG tells the caller to read the verbs from the registry.
HRESULT CQuillbox::EnumVerbs(IEnumOLEVERB**) { return OLE_S_USEREG; }
HRESULT CQuillbox::Update() { return S_OK; }
HRESULT CQuillbox::IsUpToDate() { return S_OK; }

HRESULT CQuillbox::GetUserClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_Quillbox;
    return S_OK;
}

HRESULT CQuillbox::GetUserType(DWORD, LPOLESTR*) { return OLE_S_USEREG; }

HRESULT CQuillbox::SetExtent(DWORD aspect, SIZEL* size) {
    // The aspect is checked before the pointer, so another aspect fails with DV_E_FORMATETC even
    // when size is null.
    if (aspect != DVASPECT_CONTENT) return DV_E_FORMATETC;
    if (!size) return E_POINTER;
    // GetExtent and GetContentExtent read extent_ back. Draw uses the bounds its caller passes
    // instead.
    extent_ = *size;
    return S_OK;
}

HRESULT CQuillbox::GetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT) return E_FAIL;
    if (!size) return E_POINTER;
    *size = extent_;
    return S_OK;
}

HRESULT CQuillbox::Advise(IAdviseSink*, DWORD*) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CQuillbox::Unadvise(DWORD) { return OLE_E_NOCONNECTION; }
HRESULT CQuillbox::EnumAdvise(IEnumSTATDATA**) { return OLE_E_ADVISENOTSUPPORTED; }

HRESULT CQuillbox::GetMiscStatus(DWORD aspect, DWORD* status) {
    if (!status) return E_POINTER;
    // The value the class registers under MiscStatus\1.
    *status = aspect == DVASPECT_CONTENT ? k_misc_status : 0;
    return S_OK;
}

HRESULT CQuillbox::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

HRESULT CQuillbox::InterfaceSupportsErrorInfo(REFIID iid) {
    // Error info is offered only for the scripted interface.
    return iid == IID_IQuillbox ? S_OK : S_FALSE;
}

HRESULT CQuillbox::QuickActivate(QACONTAINER*, QACONTROL*) { return E_NOTIMPL; }

// IQuickActivate's extent methods reuse IOleObject's extent methods for the content aspect.
HRESULT CQuillbox::SetContentExtent(SIZEL* size) { return SetExtent(DVASPECT_CONTENT, size); }
HRESULT CQuillbox::GetContentExtent(SIZEL* size) { return GetExtent(DVASPECT_CONTENT, size); }

HRESULT CQuillbox::GetData(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
HRESULT CQuillbox::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
HRESULT CQuillbox::QueryGetData(FORMATETC*) { return E_NOTIMPL; }
HRESULT CQuillbox::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }
HRESULT CQuillbox::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
HRESULT CQuillbox::EnumFormatEtc(DWORD, IEnumFORMATETC**) { return OLE_S_USEREG; }
HRESULT CQuillbox::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) {
    return OLE_E_ADVISENOTSUPPORTED;
}
HRESULT CQuillbox::DUnadvise(DWORD) { return OLE_E_NOCONNECTION; }
HRESULT CQuillbox::EnumDAdvise(IEnumSTATDATA**) { return OLE_E_ADVISENOTSUPPORTED; }

// The coclass's type information is not described by this platform's type
// libraries, which carry the dual interfaces only.
HRESULT CQuillbox::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    return E_NOTIMPL;
}

HRESULT CQuillbox::GetGUID(DWORD, GUID* guid) {
    if (!guid) return E_POINTER;
    *guid = GUID_NULL;
    return E_FAIL;  // the control has no event interface
}

// --- IObjectSafety ---

HRESULT CQuillbox::GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) {
    if (!supported || !enabled) return E_POINTER;
    IUnknown* unknown = nullptr;
    // This check goes through controlling_, so an aggregated object reports safety only for
    // interfaces the outer object exposes.
    HRESULT hr = QueryInterface(iid, reinterpret_cast<void**>(&unknown));
    if (FAILED(hr)) {
        *supported = 0;
        *enabled = 0;
        return hr;
    }
    unknown->Release();
    *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
    *enabled = safety_options_;
    return S_OK;
}

HRESULT CQuillbox::SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) {
    IUnknown* unknown = nullptr;
    if (FAILED(QueryInterface(iid, reinterpret_cast<void**>(&unknown)))) return E_NOINTERFACE;
    unknown->Release();
    // A mask with any other bit, such as the untrusted-data option, is refused and leaves the
    // options unchanged.
    if (mask & ~INTERFACESAFE_FOR_UNTRUSTED_CALLER) return E_FAIL;
    // Only the bits in mask change. Example: stored 0, mask 1, enabled 1 gives 1; mask 1, enabled
    // 0 gives 0; mask 0 leaves the stored value as is.
    safety_options_ = (mask & enabled) | (safety_options_ & ~mask);
    return S_OK;
}

}  // namespace velmora::control
