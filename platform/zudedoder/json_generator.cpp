/*
 * Defines the out-of-line virtual destructor of the JSON_Generator interface.
 */
#include "platform/zudedoder/json_generator.h"

namespace plinth {

JSON_Generator::~JSON_Generator() = default;

}  // namespace plinth
