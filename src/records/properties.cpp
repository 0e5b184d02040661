// The property list: lookup, typed gets, plain and copying puts, removal
// and comparison of properties.
#include <cstring>

#include <fanout2/match.h>
#include <fanout2/properties.h>
#include <fanout2/util.h>
#include <uko/generic.h>
#include <uko/memory.h>

#include "errors/raise.hpp"
#include "records/key_index.hpp"
#include "records/property_kinds.hpp"
#include "records/support.hpp"

namespace fanout2::records {
namespace {

// Catalog messages for a required key that is absent and for a value of another type than asked
// for; both are raised by properties_get with the key as argument.
constexpr int32_t kMissingKey = 36;
constexpr int32_t kWrongType = 37;

// Null keys match nothing, so a property without a key cannot be looked up or compared as equal.
bool same_key(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// A zeroed record is an empty list. Ownership passes to the caller.
template <class List>
List* new_list() {
    return mg_new_zeroed<List>().release();
}

template <class List>
void delete_list(List* list, TypeCode type) {
    if (list != nullptr) qrv_free_generic(list, type);
}

template <class K>
typename K::result get(const Properties* list, const char* key) {
    return K::read(properties_get(list, key, K::type(), 1));
}

// `def` stands in for an absent key only; a present key with a value of another type still raises
// message 37. A get with default 3 thus gives 3 for no property, but raises for a string where a
// short is expected.
template <class K>
typename K::result get2(const Properties* list, const char* key, typename K::result def) {
    void* storage = properties_get(list, key, K::type(), 0);
    return storage == nullptr ? def : K::read(storage);
}

// The value is stored by pointer, not copied. It must be a block the list may free later, never a
// local variable or a literal.
template <class K>
void put(Properties* list, const char* key, typename K::stored* value) {
    properties_put(list, key, K::type(), value);
}

template <class K>
void put_dup(Properties* list, const char* key, typename K::dup_arg value) {
    using Stored = typename K::stored;
    // Owned here until the put, so that a raise during copying frees the slot.
    MgPtr<Stored> slot = mg_new_zeroed<Stored>();
    if constexpr (K::copy == Copy::bytes) {
        *slot = value;
    } else if constexpr (K::copy == Copy::text) {
        *slot = mg_strdup(value);
    } else {
        const void* source;
        // For a pointer kind `value` is already the address of the source; for the others the
        // parameter's own address is taken.
        if constexpr (K::returns == Returns::pointer) source = value;
        else source = &value;
        Environment env{};
        _t_generic_copy(K::type(), &env, source, slot.get());
        raise_if_failed(env);  // nothing is put
    }
    properties_put(list, key, K::type(), slot.release());
}

// Releases a property block handed back by the sequence services.
void destroy_property(Property* property) {
    // Null is accepted so that the result of properties_remove can be passed on unchecked. The key
    // and the value go first, then the block that held them.
    if (property == nullptr) return;
    qrv_free_generic(property, &TC_QRV_Fanout2_Property);
    mg_free(property);
}

}  // namespace
}  // namespace fanout2::records

using namespace fanout2::records;

extern "C" {

Properties* properties_new(void) { return new_list<Properties>(); }

void properties_init(Properties* list) { seq_init(list); }

void properties_delete(Properties* list) {
    // Done while the list still exists: a later list could be allocated at the same address and
    // must not meet this one's index.
    if (list != nullptr) key_index::forget(list);
    delete_list(list, TC_QRV_Fanout2_Properties);
}

void properties_free(Properties* list) {
    // Releases the keys and the buffer, but neither the values nor the record itself. `list` must
    // not be null.
    key_index::forget(list);
    for (uint32_t i = 0; i < list->_length; ++i) mg_free(list->_buffer[i].key);
    seq_free_buffer(list);
}

Properties* properties_clone(const Properties* list) { return deep_copy(list).release(); }

PropertiesList* properties_list_new(void) { return new_list<PropertiesList>(); }

void properties_list_init(PropertiesList* list) { seq_init(list); }

void properties_list_delete(PropertiesList* list) { delete_list(list, TC_QRV_Fanout2_PropertiesList); }

PropertiesList* properties_list_clone(const PropertiesList* list) { return deep_copy(list).release(); }

// A plain scan even for large lists, so it also sees keys that were renamed in place. With
// duplicate keys the first one wins.
int32_t properties_get_property_index(const Properties* list, const char* key) {
    for (uint32_t i = 0; i < list->_length; ++i)
        if (same_key(list->_buffer[i].key, key)) return static_cast<int32_t>(i);
    return -1;
}

int properties_find(const Properties* list, const char* key) {
    return properties_get_property_index(list, key) >= 0 ? 1 : 0;
}

// Different keys settle the matter before any value is compared.
int property_equal(const Property* a, const Property* b) {
    if (!same_key(a->key, b->key)) return 0;
    Environment env{};
    const int equal = uko_generic_equal(&TC_any, &env, &a->value, &b->value) != 0 ? 1 : 0;
    uko_env_clear(&env);  // a failed comparison counts as a difference
    return equal;
}

int property_match(const Property* a, const Property* b) {
    if (!same_key(a->key, b->key)) return 0;
    // The arguments are not interchangeable: `a` holds the pattern and `b` the text. Only a string
    // is treated as a pattern; any other value has to be equal.
    if (!same_type(a->value._type, &TC_string)) return property_equal(a, b);
    if (!same_type(b->value._type, &TC_string)) return 0;
    // `_value` points at the stored char pointer, not at the characters, hence the extra
    // dereference.
    const char* pattern = *static_cast<char* const*>(a->value._value);
    const char* text = *static_cast<char* const*>(b->value._value);
    // match answers 0 for a match, which is turned into 1 here.
    return match(pattern, text) == 0 ? 1 : 0;
}

void* properties_get(const Properties* list, const char* key, TypeCode type, int must) {
    const int32_t index = properties_get_property_index(list, key);
    if (index < 0) {
        if (must != 0) fanout2::raise_catalog(kMissingKey, key);
        return nullptr;
    }
    const Property& property = list->_buffer[index];
    // Checked even when `must` is 0: an optional property may be absent, but not of another type.
    if (!same_type(property.value._type, type)) fanout2::raise_catalog(kWrongType, key);
    // The list's own storage; it is valid until the property is replaced or removed.
    return property.value._value;
}

void properties_put(Properties* list, const char* key, TypeCode type, void* value) {
    // The same answer as properties_get_property_index; large lists are
    // looked up in their key index, so that building a list stays linear.
    const int32_t index = key_index::find_for_put(list, key);
    // The key is duplicated before any old property is released, so `key` may be the text stored
    // in this list. The value pointer is taken over as it is.
    Property property{mg_strdup(key), {type, value}};
    if (index < 0) {
        seq_add(list, &property, sizeof property);
        // Has to follow seq_add directly: the index accepts only a list that is exactly one longer
        // than before, for example 65 after 64.
        key_index::appended(list);
        return;
    }
    // Replacing keeps the property's place; the old one is released.
    Property* old = static_cast<Property*>(seq_replace(list, &property, static_cast<uint32_t>(index), sizeof property));
    // The new property carries a new copy of the key, so the index must record its address if it
    // is the last one.
    key_index::replaced(list);
    destroy_property(old);
}

#define FANOUT2_DEFINE_ACCESSORS(suffix, K)                                                                         \
    K::result properties_get_##suffix(const Properties* list, const char* key) { return get<K>(list, key); }        \
    K::result properties_get_##suffix##2(const Properties* list, const char* key, K::result def) {                  \
        return get2<K>(list, key, def);                                                                             \
    }                                                                                                               \
    void properties_put_##suffix(Properties* list, const char* key, K::stored* value) { put<K>(list, key, value); } \
    void properties_put_##suffix##_dup(Properties* list, const char* key, K::dup_arg value) {                       \
        put_dup<K>(list, key, value);                                                                               \
    }
// Each kind gets four functions: the required get, the get with default, the put that takes over
// storage and the put that copies.
FANOUT2_PROPERTY_KINDS(FANOUT2_DEFINE_ACCESSORS)

Property* properties_remove(Properties* list, const char* key) {
    const int32_t index = properties_get_property_index(list, key);
    if (index < 0) return nullptr;
    // Only when something is really removed; a miss keeps the index. Afterwards the recorded
    // length and positions would no longer fit the list.
    key_index::forget(list);
    // The removed property now belongs to the caller, with its key and value.
    return static_cast<Property*>(seq_remove(list, static_cast<uint32_t>(index), sizeof(Property)));
}

// An absent key is no error: the null result is ignored.
void properties_remove_and_destroy(Properties* list, const char* key) {
    destroy_property(properties_remove(list, key));
}

}  // extern "C"
