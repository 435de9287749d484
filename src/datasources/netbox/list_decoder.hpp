// A decoder for the pages of name and custom-field listings that reads only the fields
// those listings keep, without building a tree of every record.
//
// A device or VM record of a large estate is a few kilobytes of JSON of which a name
// listing keeps the identity fields and a role query the name and one custom field.
// Parsing such a page into a full tree and reading the record from it cost most of the CPU
// of those queries. This decoder walks the text once: it checks the whole text against the
// JSON grammar (strings, UTF-8, escapes, numbers, nesting), decodes the members it keeps and
// skips the others.
//
// It accepts a subset of what the full decoder accepts: anything unusual (a value of
// another type than expected, a number with an exponent, a fraction where an integer is
// read, very deep nesting, a syntax error) makes it give up, and the caller decodes the
// page with the full decoder, which then also produces the error text. So both decoders
// give the same records for every page this one accepts, and the same error for every page
// it does not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datasources/netbox/base_item.hpp"

namespace pillarwell::datasources::netbox {

// The custom fields a listing keeps: every one (null) or those named.
using CustomFieldKeep = std::vector<std::string>;

// Fills `out` from a list page. False when the page needs the full decoder (`out` is then
// in an unspecified state).
bool FastDecodePage(std::string_view body, SearchResult<CondensedItem>& out);
bool FastDecodePage(std::string_view body, SearchResult<CustomFieldItem>& out,
                    const CustomFieldKeep* keep);

// Drops the custom fields `keep` does not name (after a full decode).
void KeepCustomFields(SearchResult<CustomFieldItem>& page, const CustomFieldKeep& keep);

}  // namespace pillarwell::datasources::netbox
