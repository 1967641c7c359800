// Which records, streams and lists are those of an open handle.
#include <mutex>
#include <unordered_map>

#include "matrix/handle_state.h"

namespace ecatio {

namespace {

// One lock guards all three maps. They do not own the states: an entry must be removed before its
// state is freed.
struct Registry {
    std::mutex lock;
    std::unordered_map<const void *, HandleState *> by_handle, by_stream, by_list;
};

// Never destroyed: a handle may be closed from another static's destructor.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

HandleState *lookup(std::unordered_map<const void *, HandleState *> &map, const void *key) {
    // A null key is answered without taking the lock. The lock is released on return, so it does
    // not protect the state handed back from a concurrent close.
    if (key == nullptr) return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

// The caller holds the lock. An entry that now points to another state, as when an address has
// been reused, is left alone.
void forget(std::unordered_map<const void *, HandleState *> &map, const void *key, const HandleState *s) {
    auto it = map.find(key);
    if (it != map.end() && it->second == s) map.erase(it);
}

}  // namespace

void register_handle(HandleState *s) {
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    try {
        r.by_handle[s->handle] = s;
        r.by_stream[s->stream] = s;
        r.by_list[s->index.list()] = s;
    } catch (...) {
        // An insertion may run out of memory halfway. Keys not yet inserted are simply not found,
        // so a failed registration leaves no entry pointing to s.
        forget(r.by_handle, s->handle, s);
        forget(r.by_stream, s->stream, s);
        forget(r.by_list, s->index.list(), s);
        throw;
    }
}

void unregister_handle(HandleState *s) {
    Registry &r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // The handle, stream and list pointers must still be those registered, or their entries would
    // stay behind.
    forget(r.by_handle, s->handle, s);
    forget(r.by_stream, s->stream, s);
    forget(r.by_list, s->index.list(), s);
}

HandleState *state_of_handle(const ecat_matrix_file *m) { return lookup(registry().by_handle, m); }
HandleState *state_of_stream(const std::FILE *f) { return lookup(registry().by_stream, f); }
HandleState *state_of_list(const ecat_dir_list *l) { return lookup(registry().by_list, l); }

}  // namespace ecatio
