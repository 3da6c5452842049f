/*
 * Every lookup goes through one binary search over a vector sorted by name, and SetParam both
 * declares parameters and changes them. Load runs Reset, whose SetDefaults call fills the list,
 * then reads the registry over those defaults. Reading a parameter or attaching a listener raises
 * until a SetParam has declared the name.
 */
#include "client/kernel/config/params.h"

#include <algorithm>

#include "client/kernel/base/process_names.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// UInt64 has its own case so that it ends in the general error instead of reaching the IsInteger
// test.
TParamType TypeOfTag(const Variant& value) {
  switch (value.Type()) {
    case VarType::String:
      return tpString;
    case VarType::Bool:
      return tpBool;
    case VarType::Int64:
      throw Exception("Параметр int64 пока не обрабатывается");
    case VarType::UInt64:
      break;
    default:
      if (value.IsInteger()) return tpInteger;
  }
  throw Exception("Неверный тип параметра");
}

// Gives the match or, failing that, the insertion point: with "Alpha" and "Gamma" stored, "beta"
// yields position 1.
template <typename List>
auto LowerBound(List& list, const std::string& name) {
  return std::lower_bound(list.begin(), list.end(), name, [](const auto& entry, const auto& key) {
    return CompareText(entry.first, key) < 0;
  });
}

}  // namespace

TParams::TParams() {
  FReg.SetRootSection(RegistryKey);
  FReg.SetSection("Params");
}

TParams::~TParams() = default;

int TParams::FindParam(const std::string& name) const {
  const auto it = LowerBound(FValueList, name);
  // The lower bound may be a neighbour of the missing name, so equality is tested separately.
  if (it == FValueList.end() || !SameText(it->first, name)) {
    throw Exception("Параметр " + name + " не найден");
  }
  return static_cast<int>(it - FValueList.begin());
}

// Each entry is held by pointer, so the reference survives growth of the vector, and a const
// method can still hand out modifiable data.
TParamData& TParams::Data(const std::string& name) const {
  return *FValueList[static_cast<size_t>(FindParam(name))].second;
}

Variant TParams::GetParam(const std::string& name) const {
  return Data(name).value;
}

void TParams::SetParam(const std::string& name, const Variant& value) {
  auto it = LowerBound(FValueList, name);
  TParamType type;
  std::string stored_name = name;
  if (it != FValueList.end() && SameText(it->first, name)) {
    TParamData& data = *it->second;
    if (data.value == value) return;
    data.value = value;
    type = data.vType;
    // Copied before the listeners run, since one that declares a parameter may shift the vector
    // and invalidate the iterator. The registry name also keeps the spelling first declared.
    stored_name = it->first;
    if (data.listeners) {
      // A listener may add or remove listeners; the ones registered now are called.
      const std::vector<TClientParamsListener> listeners = *data.listeners;
      for (TClientParamsListener listener : listeners) listener();
    }
  } else {
    // Raises on an unsupported tag before the list is touched.
    type = TypeOfTag(value);
    auto data = std::make_unique<TParamData>();
    data->value = value;
    data->vType = type;
    FValueList.emplace(it, name, std::move(data));
  }
  // While Reset is running, the change stays in memory and the user's stored settings survive.
  if (FMode != mdNormal) return;
  switch (type) {
    case tpInteger:
      FReg.WriteInteger(stored_name, value.ToInt32());
      break;
    case tpBool:
      FReg.WriteBool(stored_name, value.ToBool());
      break;
    case tpString:
      FReg.WriteString(stored_name, value.ToString());
      break;
    case tpInt64:
      break;
  }
}

void TParams::Reset() {
  const TParamMode saved = FMode;
  FMode = mdSetDefault;
  // Restores the mode even when SetDefaults throws; otherwise later changes would no longer be
  // written.
  const ScopeExit restore([this, saved] { FMode = saved; });
  SetDefaults();
}

void TParams::Load() {
  Reset();
  for (auto& [name, data] : FValueList) {
    switch (data->vType) {
      case tpInteger:
        // The default serves as the fallback, and assigning directly avoids the write back that
        // SetParam would make.
        data->value = Variant(FReg.ReadInteger(name, data->value.ToInt32()));
        break;
      case tpBool:
        data->value = Variant(FReg.ReadBool(name, data->value.ToBool()));
        break;
      case tpString:
        data->value = Variant(FReg.ReadString(name, data->value.ToString()));
        break;
      case tpInt64:
        break;
    }
  }
}

void TParams::addListener(const std::string& paramName, TClientParamsListener Listener) {
  TParamData& data = Data(paramName);
  if (!data.listeners) data.listeners = std::make_unique<std::vector<TClientParamsListener>>();
  if (std::find(data.listeners->begin(), data.listeners->end(), Listener) ==
      data.listeners->end()) {
    data.listeners->push_back(Listener);
  }
}

void TParams::removeListener(const std::string& paramName, TClientParamsListener Listener) {
  TParamData& data = Data(paramName);
  if (!data.listeners) return;
  auto& list = *data.listeners;
  list.erase(std::remove(list.begin(), list.end(), Listener), list.end());
}

}  // namespace sarnol
