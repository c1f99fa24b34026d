/**
 * @file card_names.h
 * When two names are one name on the card. The card's volumes are exFAT,
 * formatted by our FAT library, whose lookups compare names unit by unit
 * through the up-case table it writes onto every volume it formats: "Ä.txt"
 * and "ä.txt" are the same file there. Every tool that decides whether two
 * names collide on the card asks this one function.
 */
#pragma once

#include <string>

/**
 * The name (or '/'-separated path) with every UTF-16 unit mapped through the
 * up-case table our exFAT volumes carry, as UTF-8 again. Two names collide
 * on the card exactly when their keys are equal. Bytes that are not UTF-8
 * are kept as they are.
 */
std::string card_name_key(const std::string& name);
