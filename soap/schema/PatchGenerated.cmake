# The checked edits of the generated SOAP layer, run right after soapcpp2:
#   cmake -DDIR=<generated folder> -P PatchGenerated.cmake
# Each edit names the files it may touch and a text that must occur exactly
# once in all of them together; anything else fails the build, so a new
# generator version cannot silently skip an edit or apply it twice.

if(NOT DIR)
  message(FATAL_ERROR "PatchGenerated.cmake needs -DDIR=<generated folder>")
endif()

function(ovik_patch what files_glob old new)
  file(GLOB _files ${DIR}/${files_glob})
  list(SORT _files)
  set(_total 0)
  set(_hit "")
  foreach(_f IN LISTS _files)
    file(READ ${_f} _text)
    string(LENGTH "${_text}" _before)
    string(REPLACE "${old}" "" _without "${_text}")
    string(LENGTH "${_without}" _after)
    string(LENGTH "${old}" _len)
    math(EXPR _n "(${_before} - ${_after}) / ${_len}")
    math(EXPR _total "${_total} + ${_n}")
    if(_n GREATER 0)
      set(_hit ${_f})
    endif()
  endforeach()
  if(NOT _total EQUAL 1)
    message(FATAL_ERROR "Generated-code edit '${what}': expected exactly one match in ${files_glob}, "
                        "found ${_total}. The generator's output changed; review the edit.")
  endif()
  file(READ ${_hit} _text)
  string(REPLACE "${old}" "${new}" _text "${_text}")
  file(WRITE ${_hit} "${_text}")
endfunction()

# The name table hands an element typed or named xsd:anyType to the DOM reader
# without an expected type. When that element carries an id, the DOM reader
# gives it back to soap_getelement, which picks the same row again: one hostile
# answer recursed until the stack ran out. With the expected type the DOM reader
# keeps such an element as a plain tree, as the identifier table's row does.
ovik_patch("anyType dispatch ends"
  "soapC_*.cpp"
  [==[{	*type = SOAP_TYPE_xsd__anyType;
			return soap_in_xsd__anyType(soap, tag, NULL, NULL);]==]
  [==[{	*type = SOAP_TYPE_xsd__anyType;
			return soap_in_xsd__anyType(soap, tag, NULL, "xsd:anyType"); /* ovik: no re-dispatch */]==])

# A variable output's Value is read but never written: the agent sends the
# value as a typed child of the record's DOM part instead, and a second
# "ns1:Value" element would give the server two values.
ovik_patch("variable output Value is not written"
  "soapC_*.cpp"
  [==[	if (soap_outliteral(soap, "ns1:Value", (char*const*)&a->ns1__AutomationScriptVariableOutput::Value, NULL))
		return soap->error;
]==]
  [==[	/* ovik: Value is read only; the agent sends it in the DOM part */
]==])

# copy() builds the new proxy from the bare context, which leaves its endpoint
# pointer uninitialised: the first call without an endpoint would connect to
# whatever that memory held. A copy starts without an endpoint instead.
ovik_patch("copied proxy starts without endpoint"
  "soapTessalineSoapProxy.cpp"
  [==[{	TessalineSoapProxy *dup = SOAP_NEW_UNMANAGED(TessalineSoapProxy(*(struct soap*)this));
	return dup;]==]
  [==[{	TessalineSoapProxy *dup = SOAP_NEW_UNMANAGED(TessalineSoapProxy(*(struct soap*)this));
	if (dup)
		dup->soap_endpoint = NULL; /* ovik: a copy does not take over the endpoint */
	return dup;]==])

# The runtime classifies a fault code only when the answer binds the prefix
# "SOAP-ENV" itself; servers that bind "soap" (as .NET does) got the generic
# fault code for every fault. The proxy's receivers go through our classifier.
ovik_patch("fault codes under any envelope prefix"
  "soapTessalineSoapProxy.cpp"
  [==[#include "soapTessalineSoapProxy.h"
]==]
  [==[#include "soapTessalineSoapProxy.h"
#include "soap/schema/FaultCode.h"
/* ovik: fault codes by namespace, not by the prefix the answer chose */
#define soap_recv_fault(soap, check) Soap::ReceiveFault(soap, check)
]==])

# A forward reference (href to an id read later) into a list is resolved at the
# end of the message by writing the object into the list at the index it had.
# A hostile answer can make the list shorter by then (even empty), and the
# generated insert wrote out of bounds. Every list insert checks its index; an
# insert that no longer fits is dropped. The generator emits one such line per
# list type, so this edit must match at least once rather than exactly once.
function(ovik_patch_every what files_glob regex replacement)
  file(GLOB _files ${DIR}/${files_glob})
  set(_total 0)
  foreach(_f IN LISTS _files)
    file(READ ${_f} _text)
    string(REGEX MATCHALL "${regex}" _found "${_text}")
    list(LENGTH _found _n)
    if(_n GREATER 0)
      string(REGEX REPLACE "${regex}" "${replacement}" _text "${_text}")
      file(WRITE ${_f} "${_text}")
      math(EXPR _total "${_total} + ${_n}")
    endif()
  endforeach()
  if(_total EQUAL 0)
    message(FATAL_ERROR "Generated-code edit '${what}': no match in ${files_glob}. "
                        "The generator's output changed; review the edit.")
  endif()
endfunction()

ovik_patch_every("list inserts check their index"
  "soapC_*.cpp"
  "\\(\\*\\(std::vector<([^;\n]*)> \\*\\)p\\)\\[index\\] = "
  "if (index < (*(std::vector<\\1> *)p).size()) /* ovik: bounds */ (*(std::vector<\\1> *)p)[index] = ")

# An enumeration's reader asks the runtime for room when it reads a value that
# carries an id (the room is what a forward reference to that id is completed
# from at the end of the message). The room was left as malloc gave it, so a
# value that then failed to read - a command code by reference to an element
# holding no command - handed heap garbage to the reference. Class readers set
# such room to its default; every enumeration reader now does the same. Each
# enumeration reader must take the edit: their number is checked against the
# number of readers.
set(_enum_readers 0)
file(GLOB _files ${DIR}/soapC_*.cpp)
foreach(_f IN LISTS _files)
  file(READ ${_f} _text)
  string(REGEX MATCHALL "\nSOAP_FMAC3 enum [A-Za-z0-9_]+ \\* SOAP_FMAC4 soap_in_[A-Za-z0-9_]+\\(" _found "${_text}")
  list(LENGTH _found _n)
  math(EXPR _enum_readers "${_enum_readers} + ${_n}")
endforeach()
set(_enum_edits 0)
foreach(_f IN LISTS _files)
  file(READ ${_f} _text)
  set(_room "\ta = \\(enum ([A-Za-z0-9_]+)\\*\\)soap_id_enter\\(soap, soap->id, a, SOAP_TYPE_[A-Za-z0-9_]+, sizeof\\(enum [A-Za-z0-9_]+\\), NULL, NULL, NULL, NULL\\);\n\tif \\(!a\\)\n\t\treturn NULL;\n")
  string(REGEX REPLACE "${_room}"
    "\\0\tif (soap->alloced) /* ovik: the runtime's room starts as the default */\n\t\tsoap_default_\\1(soap, a);\n"
    _patched "${_text}")
  if(NOT _patched STREQUAL _text)
    file(WRITE ${_f} "${_patched}")
    # Counted by the marker: a match holds semicolons, which split CMake lists.
    string(REGEX MATCHALL "ovik: the runtime's room starts as the default" _found "${_patched}")
    list(LENGTH _found _n)
    math(EXPR _enum_edits "${_enum_edits} + ${_n}")
  endif()
endforeach()
if(_enum_readers EQUAL 0 OR NOT _enum_edits EQUAL _enum_readers)
  message(FATAL_ERROR "Generated-code edit 'enumeration room starts as the default': ${_enum_edits} edits "
                      "for ${_enum_readers} enumeration readers. The generator's output changed; review the edit.")
endif()

# The runtime reads a text into its own memory and the string is then
# assigned a copy, which left every text of an answer held twice until the
# connection ends: an answer of a few texts near the text bound cost twice
# the answer limit. The runtime's copy goes as soon as the string holds it
# (it is the last thing the runtime allocated, so the release finds it at once).
ovik_patch("a text is held once, in its string"
  "soapC_*.cpp"
  [==[		{	if (!(t = soap_string_in(soap, 1, 0, -1, NULL)))
				return NULL;
			s->assign(t);
		}]==]
  [==[		{	if (!(t = soap_string_in(soap, 1, 0, -1, NULL)))
				return NULL;
			s->assign(t);
			soap_dealloc(soap, t); /* ovik: the string holds the only copy */
		}]==])
