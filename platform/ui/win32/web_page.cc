// The container's side of the OLE contracts is kept to what the WebBrowser
// control asks of an in-place host: a client site, an in-place site that
// names the host window and its rectangle, a frame without menus or tool
// space, and a document host UI handler. Everything a document could ask of
// the container beyond that is answered "not implemented", which the control
// takes as "do your default".
#include "platform/ui/win32/web_page.h"

#include <ole2.h>
// After ole2.h: the browser's interfaces, its events and the document host.
#include <exdisp.h>
#include <exdispid.h>
#include <mshtmhst.h>
#include <ocidl.h>

#include <atomic>

namespace platform::ui::win32page {

class WebPage::Site final : public IOleClientSite,
                            public IOleInPlaceSite,
                            public IOleInPlaceFrame,
                            public IDocHostUIHandler,
                            public IDispatch {
 public:
  Site(HWND host, LoadedHandler onLoaded) : host_(host), onLoaded_(std::move(onLoaded)) {}

  bool Open();
  void Shut();
  bool Navigate(const std::wstring& address);
  void FitToHost();
  void SuppressContextMenu(bool on) { noContextMenu_ = on; }
  int CompletedCount() const { return completed_; }
  bool NavigationFailed() const { return failed_; }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IOleClientSite)
      *object = static_cast<IOleClientSite*>(this);
    else if (iid == IID_IOleWindow || iid == IID_IOleInPlaceSite)
      *object = static_cast<IOleInPlaceSite*>(this);
    else if (iid == IID_IOleInPlaceUIWindow || iid == IID_IOleInPlaceFrame)
      *object = static_cast<IOleInPlaceFrame*>(this);
    else if (iid == IID_IDocHostUIHandler)
      *object = static_cast<IDocHostUIHandler*>(this);
    else if (iid == IID_IDispatch || iid == DIID_DWebBrowserEvents2)
      *object = static_cast<IDispatch*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IOleClientSite
  STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
    if (moniker != nullptr) *moniker = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetContainer(IOleContainer** container) override {
    if (container != nullptr) *container = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (of both the in-place site and the frame)
  STDMETHODIMP GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = host_;
    return S_OK;
  }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnUIActivate() override { return S_OK; }
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                LPRECT position, LPRECT clip, LPOLEINPLACEFRAMEINFO info) override {
    if (frame == nullptr || document == nullptr || position == nullptr || clip == nullptr ||
        info == nullptr)
      return E_POINTER;
    *frame = static_cast<IOleInPlaceFrame*>(this);
    AddRef();
    *document = nullptr;  // the frame is the only UI window
    GetClientRect(host_, position);
    *clip = *position;
    info->fMDIApp = FALSE;
    info->hwndFrame = GetAncestor(host_, GA_ROOT);
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
  STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
  STDMETHODIMP OnInPlaceDeactivate() override { return S_OK; }
  STDMETHODIMP DiscardUndoState() override { return S_OK; }
  STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
  STDMETHODIMP OnPosRectChange(LPCRECT) override {
    // The page's place is the host's client area, whatever the control asks.
    FitToHost();
    return S_OK;
  }

  // IOleInPlaceUIWindow and IOleInPlaceFrame: no tool space, no menus.
  STDMETHODIMP GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  STDMETHODIMP RemoveMenus(HMENU) override { return E_NOTIMPL; }
  STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
  // Also IDocHostUIHandler's: the page may open its own dialogs.
  STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

  // IDocHostUIHandler
  STDMETHODIMP ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override {
    // S_OK: the host has shown the menu (none); S_FALSE: the page shows its own.
    return noContextMenu_ ? S_OK : S_FALSE;
  }
  STDMETHODIMP GetHostInfo(DOCHOSTUIINFO* info) override {
    if (info == nullptr) return E_POINTER;
    info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    return S_OK;
  }
  STDMETHODIMP ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                      IOleInPlaceUIWindow*) override {
    return S_OK;  // the host shows no tool bars of its own
  }
  STDMETHODIMP HideUI() override { return S_OK; }
  STDMETHODIMP UpdateUI() override { return S_OK; }
  STDMETHODIMP OnDocWindowActivate(BOOL) override { return S_OK; }
  STDMETHODIMP OnFrameWindowActivate(BOOL) override { return S_OK; }
  STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  STDMETHODIMP TranslateAccelerator(LPMSG, const GUID*, DWORD) override { return S_FALSE; }
  STDMETHODIMP GetOptionKeyPath(LPOLESTR* key, DWORD) override {
    if (key != nullptr) *key = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetDropTarget(IDropTarget*, IDropTarget** target) override {
    if (target != nullptr) *target = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetExternal(IDispatch** external) override {
    if (external != nullptr) *external = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP TranslateUrl(DWORD, LPWSTR, LPWSTR* out) override {
    if (out != nullptr) *out = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP FilterDataObject(IDataObject*, IDataObject** out) override {
    if (out != nullptr) *out = nullptr;
    return S_FALSE;
  }

  // IDispatch, as the sink of DWebBrowserEvents2.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                      UINT*) override;

 private:
  ~Site() = default;
  bool IsTopFrame(const VARIANT& frame) const;

  std::atomic<ULONG> references_{1};
  HWND host_;
  LoadedHandler onLoaded_;
  IOleObject* object_ = nullptr;
  IWebBrowser2* browser_ = nullptr;
  IConnectionPoint* events_ = nullptr;
  DWORD cookie_ = 0;
  bool noContextMenu_ = false;
  int completed_ = 0;
  bool failed_ = false;
};

bool WebPage::Site::Open() {
  if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                              reinterpret_cast<void**>(&object_))))
    return false;
  if (FAILED(object_->SetClientSite(static_cast<IOleClientSite*>(this)))) return false;
  OleSetContainedObject(object_, TRUE);
  RECT area;
  GetClientRect(host_, &area);
  if (FAILED(object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(this),
                             0, host_, &area)))
    return false;
  if (FAILED(object_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser_))))
    return false;
  // No script-error or other dialogs of the page's own.
  browser_->put_Silent(VARIANT_TRUE);
  IConnectionPointContainer* points = nullptr;
  if (SUCCEEDED(browser_->QueryInterface(IID_IConnectionPointContainer,
                                         reinterpret_cast<void**>(&points)))) {
    if (SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &events_)) &&
        FAILED(events_->Advise(static_cast<IDispatch*>(this), &cookie_))) {
      events_->Release();
      events_ = nullptr;
    }
    points->Release();
  }
  FitToHost();
  return true;
}

void WebPage::Site::Shut() {
  if (events_ != nullptr) {
    events_->Unadvise(cookie_);
    events_->Release();
    events_ = nullptr;
  }
  if (browser_ != nullptr) {
    browser_->Stop();
    browser_->Release();
    browser_ = nullptr;
  }
  if (object_ != nullptr) {
    RECT area;
    GetClientRect(host_, &area);
    object_->DoVerb(OLEIVERB_HIDE, nullptr, static_cast<IOleClientSite*>(this), 0, host_, &area);
    IOleInPlaceObject* inPlace = nullptr;
    if (SUCCEEDED(
            object_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)))) {
      inPlace->InPlaceDeactivate();
      inPlace->Release();
    }
    object_->Close(OLECLOSE_NOSAVE);
    object_->SetClientSite(nullptr);
    CoDisconnectObject(object_, 0);
    object_->Release();
    object_ = nullptr;
  }
}

bool WebPage::Site::Navigate(const std::wstring& address) {
  if (browser_ == nullptr) return false;
  BSTR url = SysAllocStringLen(address.data(), static_cast<UINT>(address.size()));
  if (url == nullptr) return false;
  failed_ = false;
  HRESULT result = browser_->Navigate(url, nullptr, nullptr, nullptr, nullptr);
  SysFreeString(url);
  return SUCCEEDED(result);
}

void WebPage::Site::FitToHost() {
  if (object_ == nullptr) return;
  IOleInPlaceObject* inPlace = nullptr;
  if (FAILED(object_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace))))
    return;
  RECT area;
  GetClientRect(host_, &area);
  inPlace->SetObjectRects(&area, &area);
  inPlace->Release();
}

bool WebPage::Site::IsTopFrame(const VARIANT& frame) const {
  // The event names its frame by that frame's browser object; the top frame's
  // is the control itself. COM identity is the IUnknown of each.
  if (browser_ == nullptr || (frame.vt != VT_DISPATCH && frame.vt != VT_UNKNOWN) ||
      frame.punkVal == nullptr)
    return false;
  IUnknown* mine = nullptr;
  IUnknown* theirs = nullptr;
  browser_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
  frame.punkVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs));
  bool same = mine != nullptr && mine == theirs;
  if (mine != nullptr) mine->Release();
  if (theirs != nullptr) theirs->Release();
  return same;
}

STDMETHODIMP WebPage::Site::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) {
  if (params == nullptr) return S_OK;
  // Arguments come in reverse order: the frame (pDisp) is the last one.
  switch (id) {
    case DISPID_DOCUMENTCOMPLETE:
      if (params->cArgs == 2 && IsTopFrame(params->rgvarg[1])) {
        ++completed_;
        if (onLoaded_) onLoaded_();
      }
      break;
    case DISPID_NAVIGATEERROR:
      if (params->cArgs == 5 && IsTopFrame(params->rgvarg[4])) failed_ = true;
      break;
    default:
      break;
  }
  return S_OK;
}

std::unique_ptr<WebPage> WebPage::Create(HWND host, LoadedHandler onLoaded) {
  auto* site = new Site(host, std::move(onLoaded));
  if (!site->Open()) {
    site->Shut();
    site->Release();
    return nullptr;
  }
  std::unique_ptr<WebPage> page(new WebPage());
  page->site_ = site;
  return page;
}

WebPage::~WebPage() {
  if (site_ == nullptr) return;
  site_->Shut();
  site_->Release();
}

bool WebPage::Navigate(const std::wstring& address) {
  return site_->Navigate(address);
}

void WebPage::FitToHost() {
  site_->FitToHost();
}

void WebPage::SuppressContextMenu(bool on) {
  site_->SuppressContextMenu(on);
}

int WebPage::CompletedCount() const {
  return site_->CompletedCount();
}

bool WebPage::NavigationFailed() const {
  return site_->NavigationFailed();
}

}  // namespace platform::ui::win32page
