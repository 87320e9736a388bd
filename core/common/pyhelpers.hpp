// Every shared helper of the compiled modules, for code that wants them
// all; each purpose has its own small header.
#pragma once

#include "assertions.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "errors.hpp"
#include "globals.hpp"
#include "imports.hpp"
#include "module_init.hpp"
#include "objectids.hpp"
#include "pyops.hpp"
#include "weakrefs.hpp"
#include "whole_imports.hpp"
