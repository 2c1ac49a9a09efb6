// Normalising the content service's games into {games by UUID, sort}.
import { normalize, schema } from 'normalizr';

export function normaliseGames(list, uuidOf) {
  const game = new schema.Entity('games', {}, { idAttribute: (g) => uuidOf(g) });
  const { entities, result } = normalize(list, [game]);
  return { games: entities.games || {}, sort: result };
}
