declare module "stylis";
// The map takes only `feature`, on data it shapes itself.
declare module "topojson-client" {
  export function feature(topology: unknown, object: unknown): any;
}
