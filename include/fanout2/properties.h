/* Property lists: ordered lists of (key text, typed value).
 *
 * A Properties list (fanout2/types.h) owns its properties; a property owns
 * its key copy and its value's type code and storage. Keys compare by exact
 * bytes. properties_put never makes a second property with a key already
 * present; a list decoded from elsewhere may hold duplicates, and then the
 * first one counts for every lookup.
 *
 * Ownership:
 * - plain puts (properties_put_<kind>) take over `value`, a heap block from
 *   mg_* in the kind's storage form (for `string`, a heap slot holding a
 *   heap text); the _dup puts store a copy and leave the caller's value.
 * - pointers returned by the gets point into the list and stay valid until
 *   that property is replaced or removed or the list is released.
 * - properties_remove hands the removed property to the caller (free its
 *   contents with qrv_free_generic and TC_QRV_Fanout2_Property, then the
 *   block with mg_free).
 * - properties_delete releases the contents, not the list record;
 *   properties_new / properties_clone records are freed with mg_free.
 *
 * NULL rules: lists and keys are valid pointers unless stated; a NULL list
 * is accepted by properties_delete and properties_list_delete.
 *
 * Errors are raised (call from C inside uko_try): a mandatory get of an
 * absent key raises catalog message 36 with the key; a get of a key whose
 * value has another type raises message 37 with the key (mandatory or
 * not); a failed deep copy raises the runtime's exception and puts nothing. */
#ifndef FANOUT2_PROPERTIES_H
#define FANOUT2_PROPERTIES_H

#include <stdint.h>

#include <fanout2/fanout2_export.h>
#include <fanout2/types.h>
#include <uko/types.h>

FANOUT2_BEGIN_DECLS

/* ---- Lists ----------------------------------------------------------- */

/* New empty list record (mg_free it after properties_delete). */
FANOUT2_API Properties* properties_new(void);
/* Sets the three members to zero (nothing is released). */
FANOUT2_API void properties_init(Properties* list);
/* Releases every key and value and the buffer; the record stays and is an
 * empty list afterwards. NULL: nothing. */
FANOUT2_API void properties_delete(Properties* list);
/* Releases every key and the buffer but not the values (for lists whose
 * values belong to someone else). */
FANOUT2_API void properties_free(Properties* list);
/* New list record holding a deep copy. */
FANOUT2_API Properties* properties_clone(const Properties* list);

/* The same four for a PropertiesList (a sequence of lists): */
/* New empty record (mg_free it after properties_list_delete). */
FANOUT2_API PropertiesList* properties_list_new(void);
/* Sets the three members to zero (nothing is released). */
FANOUT2_API void properties_list_init(PropertiesList* list);
/* Releases every list it holds and the buffer; the record stays. NULL:
 * nothing. */
FANOUT2_API void properties_list_delete(PropertiesList* list);
/* New record holding a deep copy. */
FANOUT2_API PropertiesList* properties_list_clone(const PropertiesList* list);

/* ---- Lookup and comparison ------------------------------------------- */

/* Index of the first property with `key`, or -1. */
FANOUT2_API int32_t properties_get_property_index(const Properties* list, const char* key);
/* 1 when `key` is present, else 0. */
FANOUT2_API int properties_find(const Properties* list, const char* key);
/* 1 when the keys and the values (type code and value) are equal, else 0. */
FANOUT2_API int property_equal(const Property* a, const Property* b);
/* As property_equal, except that when a's value is a text it is a wildcard
 * pattern that b's text must match (b's value must be a text too). */
FANOUT2_API int property_match(const Property* a, const Property* b);

/* ---- Reading ----------------------------------------------------------- */

/* Value storage of `key` when its type code equals `type`. Absent key: NULL
 * when `must` is 0, else message 36. Another type: message 37. */
FANOUT2_API void* properties_get(const Properties* list, const char* key, TypeCode type, int must);

/* properties_get_<kind>: absent key raises message 36.
 * properties_get_<kind>2: absent key returns `def`. */
/* The value of `key`: the text (a pointer into the list). */
FANOUT2_API char* properties_get_string(const Properties* list, const char* key);
/* As properties_get_string, but `def` when the key is absent. */
FANOUT2_API char* properties_get_string2(const Properties* list, const char* key, char* def);
/* The value of `key`: the any value (its type code and value). */
FANOUT2_API any* properties_get_any(const Properties* list, const char* key);
/* As properties_get_any, but `def` when the key is absent. */
FANOUT2_API any* properties_get_any2(const Properties* list, const char* key, any* def);
/* The value of `key`: the object reference. */
FANOUT2_API Object properties_get_object(const Properties* list, const char* key);
/* As properties_get_object, but `def` when the key is absent. */
FANOUT2_API Object properties_get_object2(const Properties* list, const char* key, Object def);
/* The value of `key`: the short. */
FANOUT2_API int16_t properties_get_short(const Properties* list, const char* key);
/* As properties_get_short, but `def` when the key is absent. */
FANOUT2_API int16_t properties_get_short2(const Properties* list, const char* key, int16_t def);
/* The value of `key`: the long. */
FANOUT2_API int32_t properties_get_long(const Properties* list, const char* key);
/* As properties_get_long, but `def` when the key is absent. */
FANOUT2_API int32_t properties_get_long2(const Properties* list, const char* key, int32_t def);
/* The value of `key`: the ulong. */
FANOUT2_API uint32_t properties_get_ulong(const Properties* list, const char* key);
/* As properties_get_ulong, but `def` when the key is absent. */
FANOUT2_API uint32_t properties_get_ulong2(const Properties* list, const char* key, uint32_t def);
/* The value of `key`: the boolean (0 or 1). */
FANOUT2_API uint8_t properties_get_boolean(const Properties* list, const char* key);
/* As properties_get_boolean, but `def` when the key is absent. */
FANOUT2_API uint8_t properties_get_boolean2(const Properties* list, const char* key, uint8_t def);
/* The value of `key`: the octet list (in the list). */
FANOUT2_API QRV_Types_OctetList* properties_get_OctetList(const Properties* list, const char* key);
/* As properties_get_OctetList, but `def` when the key is absent. */
FANOUT2_API QRV_Types_OctetList* properties_get_OctetList2(const Properties* list, const char* key,
                                                           QRV_Types_OctetList* def);
/* The value of `key`: the nested list (in the list). */
FANOUT2_API Properties* properties_get_properties(const Properties* list, const char* key);
/* As properties_get_properties, but `def` when the key is absent. */
FANOUT2_API Properties* properties_get_properties2(const Properties* list, const char* key, Properties* def);
/* The value of `key`: the nested PropertiesList (in the list). */
FANOUT2_API PropertiesList* properties_get_properties_list(const Properties* list, const char* key);
/* As properties_get_properties_list, but `def` when the key is absent. */
FANOUT2_API PropertiesList* properties_get_properties_list2(const Properties* list, const char* key,
                                                            PropertiesList* def);

/* ---- Writing ----------------------------------------------------------- */

/* Stores (type, value) under `key`: appended when absent, else replaces the
 * value in place and releases the old one. The list takes over `value`. */
FANOUT2_API void properties_put(Properties* list, const char* key, TypeCode type, void* value);

/* Plain puts: the list takes over the heap storage `value`. */
/* Stores a text, taking over `value`. */
FANOUT2_API void properties_put_string(Properties* list, const char* key, char** value);
/* Stores an any value, taking over `value`. */
FANOUT2_API void properties_put_any(Properties* list, const char* key, any* value);
/* Stores an object reference, taking over `value`. */
FANOUT2_API void properties_put_object(Properties* list, const char* key, Object* value);
/* Stores a short, taking over `value`. */
FANOUT2_API void properties_put_short(Properties* list, const char* key, int16_t* value);
/* Stores a long, taking over `value`. */
FANOUT2_API void properties_put_long(Properties* list, const char* key, int32_t* value);
/* Stores a ulong, taking over `value`. */
FANOUT2_API void properties_put_ulong(Properties* list, const char* key, uint32_t* value);
/* Stores a boolean, taking over `value`. */
FANOUT2_API void properties_put_boolean(Properties* list, const char* key, uint8_t* value);
/* Stores an octet list, taking over `value`. */
FANOUT2_API void properties_put_OctetList(Properties* list, const char* key, QRV_Types_OctetList* value);
/* Stores a nested list, taking over `value`. */
FANOUT2_API void properties_put_properties(Properties* list, const char* key, Properties* value);
/* Stores a nested PropertiesList, taking over `value`. */
FANOUT2_API void properties_put_properties_list(Properties* list, const char* key, PropertiesList* value);

/* Copying puts: the list stores a copy; the caller keeps `value`. */
/* Stores a copy of a text. */
FANOUT2_API void properties_put_string_dup(Properties* list, const char* key, const char* value);
/* Stores a copy of an any value. */
FANOUT2_API void properties_put_any_dup(Properties* list, const char* key, const any* value);
/* Stores a copy of an object reference. */
FANOUT2_API void properties_put_object_dup(Properties* list, const char* key, Object value);
/* Stores a copy of a short. */
FANOUT2_API void properties_put_short_dup(Properties* list, const char* key, int16_t value);
/* Stores a copy of a long. */
FANOUT2_API void properties_put_long_dup(Properties* list, const char* key, int32_t value);
/* Stores a copy of a ulong. */
FANOUT2_API void properties_put_ulong_dup(Properties* list, const char* key, uint32_t value);
/* Stores a copy of a boolean. */
FANOUT2_API void properties_put_boolean_dup(Properties* list, const char* key, uint8_t value);
/* Stores a copy of an octet list. */
FANOUT2_API void properties_put_OctetList_dup(Properties* list, const char* key, const QRV_Types_OctetList* value);
/* Stores a copy of a nested list. */
FANOUT2_API void properties_put_properties_dup(Properties* list, const char* key, const Properties* value);
/* Stores a copy of a nested PropertiesList. */
FANOUT2_API void properties_put_properties_list_dup(Properties* list, const char* key, const PropertiesList* value);

/* ---- Removing ---------------------------------------------------------- */

/* Removes the first property with `key` and returns it as a heap block the
 * caller owns; NULL (list unchanged) when absent. */
FANOUT2_API Property* properties_remove(Properties* list, const char* key);
/* properties_remove, then releases what was removed. */
FANOUT2_API void properties_remove_and_destroy(Properties* list, const char* key);

FANOUT2_END_DECLS

#endif
