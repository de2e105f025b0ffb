#pragma once
// Repairs of attachment references in a turn's final answer: image
// references the model wrote with an id the run never produced (or without
// their "#"), and code-interpreter output links the answer left out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/provider_records.h"

namespace zarvo::runtime::streaming {

// The text with every "#?zarvo-image:{id}" reference naming a known image
// and carrying its "#"; nothing when the text stays as it is (also when the
// stray ids cannot be matched to the known ones one to one).
std::optional<std::string> resolve_image_attachment_refs(std::string_view text,
                                                         const std::vector<std::string>& known_image_ids);

// The ids of the images the trailing tool results reported, oldest first.
std::vector<std::string> collect_known_image_ids(const std::vector<providers::ChatMessage>& history);

// Appends the "interpreter://" links of the trailing tool results that the
// answer's text does not already carry.
void extract_interpreter_links(std::vector<providers::ContentPart>& final_parts,
                               const std::vector<providers::ChatMessage>& history);

// Collects the known ids, rewrites image references in text and image parts,
// then appends missing interpreter links: the repairs in their order.
void repair_final_attachments(std::vector<providers::ContentPart>& final_parts,
                              const std::vector<providers::ChatMessage>& history);

}  // namespace zarvo::runtime::streaming
