/*
 * Drives one component made by SFTP_Create the way an application would, recording every callback
 * it fires. The constructor fills a callback table with capture-free lambdas and registers this
 * object under the component pointer. Each callback looks up its host, appends an Event and runs
 * onEvent. The property helpers pass strings, integers, byte arrays and VARIANTs through the slot
 * table saved when the component was made. Delete may run once, even inside a callback, and the
 * destructor then skips its own SFTP_Delete.
 */
#include "support/HostClient.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/Ole.h"
#include "platform/TextCodec.h"

namespace velunor::test {

namespace {

// Callbacks carry only the component pointer; this finds the recording host for it.
std::mutex registryLock;
// The map is a function-local static, so it is built on first use; every lookup, insert and erase
// holds registryLock.
std::map<const CSftpClient*, HostClient*>& Registry() {
    static std::map<const CSftpClient*, HostClient*> r;
    return r;
}

// Gives null for a pointer that is not registered, for example after the destructor removed it, so
// a callback arriving then records nothing.
HostClient* Find(const CSftpClient* c) {
    std::lock_guard<std::mutex> g(registryLock);
    auto it = Registry().find(c);
    return it == Registry().end() ? nullptr : it->second;
}

// The lock is released inside Find before Fire runs, so onEvent may call back into the component
// and cause nested callbacks without deadlocking on the registry.
void Record(CSftpClient* c, const char* name, int32_t code, std::string text) {
    if (HostClient* h = Find(c)) h->Fire({name, code, std::move(text)});
}

}  // namespace

HostClient::HostClient() {
    // The lambdas capture nothing, so they convert to the plain function pointers the table holds;
    // each one reaches this object only through Find on the component pointer.
    table.OnConnected = [](CSftpClient* c, int32_t code, const char* text) { Record(c, "OnConnected", code, text); };
    table.OnDisconnect = [](CSftpClient* c) { Record(c, "OnDisconnect", 0, ""); };
    table.OnStateChange = [](CSftpClient* c, int32_t previous) {
        // The code is the previous state and the text is the state read back through the table
        // while the callback runs; it reads -1 when no host is registered.
        int32_t now = -1;
        if (HostClient* h = Find(c)) now = h->State();
        Record(c, "OnStateChange", previous, std::to_string(now));
    };
    table.OnHostKey = [](CSftpClient* c, const char* fingerprint, int32_t* accept) {
        HostClient* h = Find(c);
        if (h) {
            // The host's answer is written into *accept before recording, so the Event code shows
            // what the component gets back; without a host, *accept keeps the value the component
            // passed in.
            h->lastHostKey = fingerprint;
            *accept = h->hostKeyAnswer;
        }
        Record(c, "OnHostKey", *accept, fingerprint);
    };
    table.OnProgress = [](CSftpClient* c, uint32_t doneLow, uint32_t doneHigh, uint32_t totalLow, uint32_t totalHigh) {
        // 64-bit counts arrive as halves; doneHigh 1 and doneLow 5 give 4294967301.
        uint64_t done = (uint64_t(doneHigh) << 32) | doneLow, total = (uint64_t(totalHigh) << 32) | totalLow;
        Record(c, "OnProgress", 0, std::to_string(done) + "/" + std::to_string(total));
    };
    table.OnText = [](CSftpClient* c, const char* text) { Record(c, "OnText", 0, text); };
    table.OnResult = [](CSftpClient* c, int32_t code, const char* text) { Record(c, "OnResult", code, text); };
    table.OnFileInfo = [](CSftpClient* c, uint32_t sizeLow, uint32_t sizeHigh, uint32_t uid, uint32_t gid,
                          uint32_t permissions, double, double) {
        // The two trailing doubles are ignored; the text is "size|uid|gid|permissions".
        uint64_t size = (uint64_t(sizeHigh) << 32) | sizeLow;
        Record(c, "OnFileInfo", 0,
               std::to_string(size) + "|" + std::to_string(uid) + "|" + std::to_string(gid) + "|" +
                   std::to_string(permissions));
    };
    table.OnServerInfo = [](CSftpClient* c, const char* protocol, const char* identification, const char* cipherIn,
                            const char* cipherOut, const char* hostKey, int32_t* accept) {
        if (HostClient* h = Find(c)) *accept = h->serverInfoAnswer;
        Record(c, "OnServerInfo", *accept,
               std::string(protocol) + "|" + identification + "|" + cipherIn + "|" + cipherOut + "|" + hostKey);
    };
    table.OnListData = [](CSftpClient* c, uint32_t count, const void*) {
        Record(c, "OnListData", int32_t(count), "");
    };
    table.OnPrompt = [](CSftpClient* c, const char* prompt, const char** answer) {
        HostClient* h = Find(c);
        // Recording runs onEvent before the answer is taken, so onEvent can still queue an answer
        // for this very prompt.
        Record(c, "OnPrompt", 0, prompt);
        if (h && !h->promptAnswers.empty()) {
            // The answer is copied into promptStore before the queue entry is erased, so the
            // pointer handed back does not refer to the erased string.
            h->promptStore.push_back(h->promptAnswers.front());
            h->promptAnswers.erase(h->promptAnswers.begin());
            *answer = h->promptStore.back().c_str();
        }
    };
    // The component receives the table by address, so every slot is filled before this call, and
    // copying is deleted so the table keeps its address.
    client = SFTP_Create(&table);
    // Saving the slot table lets T() stay usable after Delete; with a null client, table_ stays
    // null.
    if (client != nullptr) table_ = client->vtbl;
    std::lock_guard<std::mutex> g(registryLock);
    Registry()[client] = this;
}

HostClient::~HostClient() {
    {
        std::lock_guard<std::mutex> g(registryLock);
        auto it = Registry().find(client);
        // The entry is erased only if it still names this object, and before SFTP_Delete, so
        // callbacks fired during deletion find no host.
        if (it != Registry().end() && it->second == this) Registry().erase(it);
    }
    if (!deleted) SFTP_Delete(client);
}

void HostClient::Fire(const Event& event) {
    // The event is stored before onEvent runs, so onEvent already sees it in events.
    events.push_back(event);
    if (onEvent) onEvent(*this, events.back());
}

void HostClient::Delete() {
    // The guard makes the second of two Delete calls a no-op. "Deleted" is pushed directly, not
    // through Fire, so onEvent does not run for it.
    if (deleted) return;
    deleted = true;
    events.push_back({"Deleted", 0, ""});
    SFTP_Delete(client);
}

void HostClient::SetText(int32_t (*put)(CSftpClient*, BSTR), const std::string& value) {
    // The put's result is dropped, and the BSTR is freed after the call.
    BSTR b = platform::AllocBstrFromUtf8(value);
    put(client, b);
    SysFreeString(b);
}

std::string HostClient::GetText(int32_t (*get)(CSftpClient*, BSTR*)) {
    BSTR b = nullptr;
    // A nonzero result gives the marker text "<failed>"; on success the UTF-16 value is converted
    // to UTF-8.
    if (get(client, &b) != 0) return "<failed>";
    std::string s = platform::Utf16ToUtf8(platform::BstrView(b));
    SysFreeString(b);
    return s;
}

void HostClient::SetLogin(const std::string& user, const std::string& password) {
    SetText(T().put_Username, user);
    SetText(T().put_Password, password);
}

int32_t HostClient::GetInt(int32_t (*get)(CSftpClient*, int32_t*)) {
    int32_t v = -1;
    // INT32_MIN marks a failed get, so it is not confused with the -1 starting value.
    if (get(client, &v) != 0) return INT32_MIN;
    return v;
}

int16_t HostClient::GetShort(int32_t (*get)(CSftpClient*, int16_t*)) {
    int16_t v = -1;
    // INT16_MIN marks a failed get; LastError widens this to -32768.
    if (get(client, &v) != 0) return INT16_MIN;
    return v;
}

int32_t HostClient::SetPrivateKey(const std::vector<uint8_t>& blob) {
    // A zero-based one-dimensional byte array; an empty blob gives zero elements and skips the
    // copy.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, uint32_t(blob.size()));
    if (array == nullptr) return -1;
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    if (!blob.empty()) std::memcpy(data, blob.data(), blob.size());
    SafeArrayUnaccessData(array);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.u.parray = array;
    int32_t rc = T().put_PrivateKey(client, v);
    // VariantClear destroys the array after the put.
    VariantClear(&v);
    return rc;
}

std::vector<uint8_t> HostClient::PrivateKeyBytes(uint16_t* vt) {
    VARIANT v;
    VariantInit(&v);
    std::vector<uint8_t> bytes;
    // On failure the result is empty and *vt is left unwritten.
    if (T().get_PrivateKey(client, &v) != 0) return bytes;
    if (vt != nullptr) *vt = v.vt;
    if (v.vt == (VT_ARRAY | VT_UI1) && v.u.parray != nullptr) {
        void* data = nullptr;
        SafeArrayAccessData(v.u.parray, &data);
        auto* first = static_cast<const uint8_t*>(data);
        bytes.assign(first, first + v.u.parray->rgsabound[0].cElements);
        SafeArrayUnaccessData(v.u.parray);
    } else if (v.vt == VT_BSTR) {
        // Each UTF-16 unit is cut to its low byte: 'A' (0x0041) gives 0x41.
        for (uint32_t i = 0; i < SysStringLen(v.u.bstrVal); ++i) bytes.push_back(uint8_t(v.u.bstrVal[i]));
    }
    VariantClear(&v);
    return bytes;
}

int32_t HostClient::LastError() { return GetShort(T().get_LastError); }

int32_t HostClient::Connect(uint16_t port, const std::string& host) {
    // Blocking is switched on before every Connect; only the host VARIANT owns memory, so only it
    // is cleared.
    T().put_Blocking(client, VARIANT_TRUE);
    VARIANT h = TextArg(host);
    VARIANT p = IntArg(port);
    int32_t rc = ConnectWith(h, p);
    VariantClear(&h);
    return rc;
}

int32_t HostClient::ConnectWith(VARIANT host, VARIANT port) { return T().Connect(client, host, port); }

int32_t HostClient::State() { return GetInt(T().get_State); }

bool HostClient::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // At the deadline done() is asked once more, so a result that arrived during the last pump
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        SFTP_PumpMessages(50);
    }
    return true;
}

std::vector<std::string> HostClient::Names() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
}

std::vector<HostClient::Event> HostClient::After(const std::string& name) const {
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].name == name) return {events.begin() + long(i) + 1, events.end()};
    return events;
}

bool HostClient::Saw(const std::string& name) const {
    for (const auto& e : events)
        if (e.name == name) return true;
    return false;
}

// The returned VARIANT owns the new BSTR; the caller must clear it.
VARIANT TextArg(const std::string& text) { return platform::BstrVariant(platform::AllocBstrFromUtf8(text)); }

VARIANT IntArg(int32_t value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.u.lVal = value;
    return v;
}

VARIANT DateArg(double oleDate) {
    VARIANT v;
    VariantInit(&v);
    // VT_DATE holds an OLE automation date as a double.
    v.vt = VT_DATE;
    v.u.date = oleDate;
    return v;
}

VARIANT MissingArg() { return platform::MissingVariant(); }

}  // namespace velunor::test
