#include "server/listener/err_response.hpp"

#include "multierr/multi_error.hpp"
#include "socketmsg/response.hpp"

namespace pillarwell::server::listener {

std::string ErrResponseBuilder(errs::Error first, std::vector<errs::Error> more) {
  more.insert(more.begin(), std::move(first));
  socketmsg::ResponseRecord rec;
  auto add = [&rec](const errs::Error& e) {
    if (e)
      rec.Pairs.emplace_back(socketmsg::FieldValuePair("error", e.Message()),
                             std::vector<socketmsg::FieldValuePair>{});
  };
  for (const auto& e : more) {
    if (const auto* m = e.As<multierr::MultiError>()) {
      for (const auto& member : m->Errors()) add(member);
    } else {
      add(e);
    }
  }
  socketmsg::Response resp;
  resp.Status = socketmsg::kStatusNAK;
  resp.RecordGroups.resize(1);
  resp.RecordGroups[0].Records.push_back(std::move(rec));
  (void)resp.GenChecksum();
  auto [bytes, err] = resp.MarshalBinary();
  (void)err;
  return bytes;
}

}  // namespace pillarwell::server::listener
