// A named set of typed parameters kept in memory and mirrored to one registry key of the
// current user (RegistryKey + the section, "Params" unless changed). A subclass declares the
// parameters and their defaults in SetDefaults; every change is written at once and reported to
// the parameter's listeners. Used from the user-interface thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/kernel/base/variant.h"
#include "client/kernel/config/ks_registry.h"

namespace sarnol {

enum TParamMode { mdNormal, mdSetDefault };
enum TParamType { tpInteger, tpBool, tpString, tpInt64 };

// Called after the parameter's value changed in memory, before it is written.
using TClientParamsListener = void (*)();

struct TParamData {
  Variant value;
  TParamType vType = tpInteger;
  std::unique_ptr<std::vector<TClientParamsListener>> listeners;  // created on the first add
};

class TParams {
 public:
  TParams();
  virtual ~TParams();
  TParams(const TParams&) = delete;
  TParams& operator=(const TParams&) = delete;

  // Reset, then every parameter read from the registry over its default; no listener is called
  // and nothing is written (the key is created when missing).
  virtual void Load();
  // Every default restored in memory; listeners of changed parameters are called, nothing is
  // written.
  void Reset();

  // Both raise "Параметр <name> не найден" for an unknown parameter. A listener is added once.
  void addListener(const std::string& paramName, TClientParamsListener Listener);
  void removeListener(const std::string& paramName, TClientParamsListener Listener);

  std::string CurrentSection() const { return FReg.Section(); }
  void SetCurrentSection(const std::string& value) { FReg.SetSection(value); }

 protected:
  // Declares every parameter with SetParam.
  virtual void SetDefaults() = 0;

  // Position of the parameter (names compare without regard to case); raises when unknown.
  int FindParam(const std::string& name) const;
  Variant GetParam(const std::string& name) const;
  // Sets or declares a parameter. A new one takes its type from the value's tag: integers up
  // to 32 bits, texts and booleans; a 64-bit integer raises "Параметр int64 пока не
  // обрабатывается" and any other tag "Неверный тип параметра". An unchanged value does nothing.
  void SetParam(const std::string& name, const Variant& value);

  TKsRegistry FReg;

 private:
  TParamData& Data(const std::string& name) const;

  TParamMode FMode = mdNormal;
  // Sorted by name without regard to case.
  std::vector<std::pair<std::string, std::unique_ptr<TParamData>>> FValueList;
};

}  // namespace sarnol
