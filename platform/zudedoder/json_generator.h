#ifndef PLATFORM_ZUDEDODER_JSON_GENERATOR_H
#define PLATFORM_ZUDEDODER_JSON_GENERATOR_H

struct yajl_gen_t;

namespace plinth {

// Something that writes itself as JSON through a YAJL generator. The JSON writer calls
// generate() once.
class JSON_Generator {
public:
  virtual ~JSON_Generator();
  virtual bool generate(yajl_gen_t* gen) = 0;
};

}  // namespace plinth

#endif
