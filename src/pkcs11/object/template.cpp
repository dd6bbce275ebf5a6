// Reading templates: the typed readers, the shape check every creating
// template passes, and the attribute search the crypto entry points share.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "frame/p11_frame.h"
#include "object/attr_rules.h"
#include "object/p11_object.h"

namespace zebp11::obj {

const CK_ATTRIBUTE* Template::find(CK_ATTRIBUTE_TYPE type) const {
  for (const CK_ATTRIBUTE& a : *this) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<bool> Template::flag(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE* a = find(type);
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen != sizeof(CK_BBOOL)) return std::nullopt;
  return *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
}

std::optional<CK_ULONG> Template::number(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE* a = find(type);
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG v = 0;
  std::memcpy(&v, a->pValue, sizeof v);
  return v;
}

std::optional<std::span<const uint8_t>> Template::bytes(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE* a = find(type);
  if (a == nullptr) return std::nullopt;
  return value_of(*a);
}

}  // namespace zebp11::obj

using zebp11::obj::Template;
using zebp11::obj::Width;

namespace {

// An entry's own shape: a pointer for its length, and a length no longer
// than the longest value an object keeps of its type (exactly the width of
// a fixed-width type), and a CK_BBOOL of CK_TRUE or CK_FALSE.
CK_RV entry_shape(const CK_ATTRIBUTE& a) {
  if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
  // Every length is held against the longest value an object keeps before
  // the value is read: the readers after this check trust the lengths.
  const Width w = zebp11::obj::width_of(a.type);
  const CK_ULONG max = zebp11::obj::value_max(a.type, w);
  if (a.ulValueLen > max || (w != Width::kBytes && a.ulValueLen != max)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // CK_TRUE and CK_FALSE only: another byte would be read as true by some
  // checks and as false by others.
  if (w == Width::kBool && *static_cast<const CK_BBOOL*>(a.pValue) > CK_TRUE) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

// Templates up to this many entries are searched for a repeated type entry
// against entry; longer ones are sorted.
constexpr CK_ULONG kScanned = 64;

struct Entry {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG at;  // its place in the template
};

// The place of the first of the `n` entries whose type an earlier entry
// has, or n: in time linear in n, whatever the types. The types are sorted
// by a stable radix sort, a byte at a time, so that the entries of one type
// stay in template order: the second of each run is that type's first
// repeat. False when there is no memory for the sort.
bool first_repeat(const CK_ATTRIBUTE* attrs, CK_ULONG n, CK_ULONG* out) {
  *out = n;
  if (n <= kScanned) {
    for (CK_ULONG i = 1; i < n && *out == n; ++i) {
      for (CK_ULONG j = 0; j < i; ++j) {
        if (attrs[j].type == attrs[i].type) {
          *out = i;
          break;
        }
      }
    }
    return true;
  }
  if (n > SIZE_MAX / (2 * sizeof(Entry))) return false;
  std::unique_ptr<Entry[]> from(new (std::nothrow) Entry[n]);
  std::unique_ptr<Entry[]> to(new (std::nothrow) Entry[n]);
  if (!from || !to) return false;
  for (CK_ULONG i = 0; i < n; ++i) from[i] = Entry{attrs[i].type, i};
  for (unsigned shift = 0; shift < 8 * sizeof(CK_ATTRIBUTE_TYPE); shift += 8) {
    const auto digit = [shift](const Entry& e) { return static_cast<size_t>((e.type >> shift) & 0xFF); };
    CK_ULONG start[257] = {};
    for (CK_ULONG i = 0; i < n; ++i) ++start[digit(from[i]) + 1];
    if (start[digit(from[0]) + 1] == n) continue;  // one digit for all: nothing to move
    for (size_t d = 1; d < 257; ++d) start[d] += start[d - 1];
    for (CK_ULONG i = 0; i < n; ++i) to[start[digit(from[i])]++] = from[i];
    from.swap(to);
  }
  for (CK_ULONG i = 1; i < n; ++i) {
    if (from[i].type == from[i - 1].type && from[i].at < *out) *out = from[i].at;
  }
  return true;
}

}  // namespace

// The first entry in template order that is wrong decides: its own shape,
// or a type an earlier entry has (CKR_TEMPLATE_INCONSISTENT), in one pass
// over the entries and one sort of their types, however many they are.
CK_RV P11_CheckTemplateShape(const CK_ATTRIBUTE* attrs, CK_ULONG attrs_len) {
  if (attrs == nullptr) return attrs_len == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
  CK_ULONG bad = attrs_len;
  CK_RV bad_rv = CKR_OK;
  for (CK_ULONG i = 0; i < attrs_len; ++i) {
    if ((bad_rv = entry_shape(attrs[i])) != CKR_OK) {
      bad = i;
      break;
    }
  }
  // A repeat at the entry whose shape is wrong comes second to its shape.
  CK_ULONG repeat = bad;
  if (!first_repeat(attrs, bad, &repeat)) return CKR_HOST_MEMORY;
  return repeat < bad ? CKR_TEMPLATE_INCONSISTENT : bad_rv;
}

CK_RV P11_GetCKAttrParams(CK_ATTRIBUTE* attrs, CK_ULONG attrs_len, CK_ATTRIBUTE_TYPE cka_type, void* value,
                          CK_ULONG* value_len) {
  if (attrs == nullptr || attrs_len == 0) return CKR_TEMPLATE_INCOMPLETE;
  const CK_ATTRIBUTE* a = Template{attrs, attrs_len}.find(cka_type);
  if (a == nullptr) return CKR_FUNCTION_FAILED;
  if (a->pValue == nullptr && a->ulValueLen != 0) return CKR_ARGUMENTS_BAD;
  if (value != nullptr) {
    const CK_ULONG width = zebp11::obj::width_bytes(zebp11::obj::width_of(cka_type));
    if (width != 0 && a->ulValueLen != width) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (a->ulValueLen > zebp11::obj::value_max(cka_type)) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (value_len != nullptr) *value_len = a->ulValueLen;
  if (value != nullptr && a->ulValueLen != 0) std::memcpy(value, a->pValue, a->ulValueLen);
  return CKR_OK;
}

CK_RV P11_GetKeyType(CK_ATTRIBUTE* attrs, CK_ULONG attrs_len, CK_KEY_TYPE* pkeytype) {
  if (pkeytype == nullptr) return CKR_ARGUMENTS_BAD;
  for (const CK_ATTRIBUTE& a : Template{attrs, attrs_len}) {
    if (a.type == CKA_KEY_TYPE && a.ulValueLen == sizeof(CK_KEY_TYPE) && a.pValue != nullptr) {
      std::memcpy(pkeytype, a.pValue, sizeof(CK_KEY_TYPE));
      return CKR_OK;
    }
  }
  return CKR_TEMPLATE_INCONSISTENT;
}

CK_RV P11_GetCommonAttribute(CK_ATTRIBUTE* attrs, CK_ULONG attrs_len, CK_OBJECT_CLASS* objClass,
                             CK_BBOOL* istokenobj, CK_BBOOL* isprivobj) {
  bool private_given = false;
  for (const CK_ATTRIBUTE& a : Template{attrs, attrs_len}) {
    if (a.pValue == nullptr) continue;
    if (a.type == CKA_CLASS && a.ulValueLen == sizeof(CK_OBJECT_CLASS)) {
      if (objClass != nullptr) std::memcpy(objClass, a.pValue, sizeof(CK_OBJECT_CLASS));
    } else if (a.type == CKA_TOKEN && a.ulValueLen == 1) {
      if (istokenobj != nullptr) *istokenobj = *static_cast<const CK_BBOOL*>(a.pValue);
    } else if (a.type == CKA_PRIVATE && a.ulValueLen == 1) {
      if (isprivobj != nullptr) *isprivobj = *static_cast<const CK_BBOOL*>(a.pValue);
      private_given = true;
    }
  }
  // Certificates and public keys are public unless the template says
  // otherwise.
  if (objClass != nullptr && isprivobj != nullptr && !private_given &&
      (*objClass == CKO_PUBLIC_KEY || *objClass == CKO_CERTIFICATE)) {
    *isprivobj = CK_FALSE;
  }
  return CKR_OK;
}
